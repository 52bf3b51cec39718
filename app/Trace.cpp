#include "Trace.h"

#include <TimestampHelper.h>

#include <QDateTime>
#include <QMutexLocker>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

Trace::Trace(const QLocale& locale)
    : m_locale(locale)
    , m_outOnJournal(JournalStream::isJournal(STDOUT_FILENO))
    , m_errOnJournal(JournalStream::isJournal(STDERR_FILENO))
{
}

void Trace::out(const QString& text, int count, const QList<QString>& args)
{
    traceLine(Channel::Out, JournalStream::Info, text, count, args);
}

void Trace::warn(const QString& text, int count, const QList<QString>& args)
{
    traceLine(Channel::Err, JournalStream::Warning, text, count, args);
}

void Trace::err(const QString& text, int count, const QList<QString>& args)
{
    traceLine(Channel::Err, JournalStream::Error, text, count, args);
}

void Trace::outLine(const QString& lines)
{
    const QMutexLocker lock(&m_mutex);
    write(Channel::Out, JournalStream::Info, lines);
}

void Trace::errLine(const QString& lines)
{
    const QMutexLocker lock(&m_mutex);
    write(Channel::Err, JournalStream::Error, lines);
}

void Trace::traceLine(Channel channel, JournalStream::Priority priority, const QString& text, int count,
                      const QList<QString>& args)
{
    QString filled = text;
    const qsizetype last = qMin<qsizetype>(count, args.size());
    for (qsizetype i = 1; i <= last; ++i)
        filled.replace(QLatin1Char('%') + QString::number(i), args.at(i - 1));
    const QMutexLocker lock(&m_mutex);
    write(channel, priority, QLatin1Char('[') + timestamp() + QLatin1String("] ") + filled);
}

void Trace::write(Channel channel, JournalStream::Priority priority, const QString& lines)
{
    FILE* stream = channel == Channel::Out ? stdout : stderr;
    const QByteArray bytes = JournalStream::withPriority((lines + QLatin1Char('\n')).toUtf8(), priority,
                                                         channel == Channel::Out ? m_outOnJournal : m_errOnJournal);
    // One write(2) for the whole call: the journal, a pipe or a file then
    // never gets another writer's bytes inside these lines. Others write
    // through the C stream (the library's protocol trace): what they left in
    // its buffer goes first, and none of them writes meanwhile.
    flockfile(stream);
    fflush(stream);
    const int fd = fileno(stream);
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        // Nowhere to report it: the lines are lost.
        if (n <= 0)
            break;
        written += n;
    }
    funlockfile(stream);
}

// Formatted once a second: local time and its zone cost a look at the
// system's time zone each time.
const QString& Trace::timestamp()
{
    const qint64 second = QDateTime::currentSecsSinceEpoch();
    if (second != m_second) {
        m_stamp = TimestampHelper::timestampShortLong(QDateTime::fromSecsSinceEpoch(second), m_locale);
        m_second = second;
    }
    return m_stamp;
}
