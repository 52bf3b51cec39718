/*
 * Routes Qt's messages through handleMessage while a Logger lives, filtering by a level held in
 * one atomic shared by all instances, mapping each message type to a level and a journal priority,
 * and writing the result to standard error.
 */
#include "Logger.h"

#include "JournalStream.h"

#include <QString>

#include <atomic>
#include <cstdio>
#include <unistd.h>

namespace {

// Trace, the lowest level, lets every message through until setFilter is called.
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

JournalStream::Priority priorityOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return JournalStream::Debug;
    case QtInfoMsg:
        return JournalStream::Info;
    case QtWarningMsg:
        return JournalStream::Warning;
    case QtCriticalMsg:
    case QtFatalMsg:
        break;
    }
    return JournalStream::Error;
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (levelOf(type) < currentFilter.load())
        return;
    // The journal test runs for each message, reading JOURNAL_STREAM and the descriptor each time.
    const QByteArray line = JournalStream::withPriority(qFormatLogMessage(type, context, message).toUtf8() + '\n',
                                                        priorityOf(type), JournalStream::isJournal(STDERR_FILENO));
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    // Flushing each line gets it out before the process can end, as it does after a fatal message.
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
