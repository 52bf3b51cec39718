#include "Logger.h"

#include <QString>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<int> currentFilter{LoggerLevel::Trace};

int levelOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return LoggerLevel::Debug;
    case QtInfoMsg:
        return LoggerLevel::Info;
    case QtWarningMsg:
        return LoggerLevel::Warning;
    case QtCriticalMsg:
        return LoggerLevel::Error;
    case QtFatalMsg:
        return LoggerLevel::Fatal;
    }
    return LoggerLevel::Fatal;
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (levelOf(type) < currentFilter.load())
        return;
    const QByteArray line = qFormatLogMessage(type, context, message).toUtf8();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
}

} // namespace

Logger::Logger()
    : m_previous(qInstallMessageHandler(handleMessage))
{
}

Logger::~Logger()
{
    qInstallMessageHandler(m_previous);
}

void Logger::setFilter(int level)
{
    currentFilter.store(level);
}

int Logger::filter() const
{
    return currentFilter.load();
}
