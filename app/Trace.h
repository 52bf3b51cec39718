#pragma once

#include <JournalStream.h>

#include <QList>
#include <QLocale>
#include <QMutex>
#include <QString>

// The service's lines on standard output and standard error. A trace line is
// "[timestamp] text", the timestamp in the process's locale. Every line the
// service writes goes through here, so that what marks a line for whoever
// reads it is decided in one place: when standard output or standard error
// is the journal's stream (JournalStream), each of its lines starts with its
// priority; elsewhere the lines go out as they are.
//
// Safe to call from several threads: the lines of one call are formatted and
// written in one go, in one write, never mixed with another call's.
class Trace
{
public:
    explicit Trace(const QLocale& locale);
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // The locale of the timestamps, and of the figures of the traces; it
    // never changes.
    const QLocale& locale() const { return m_locale; }

    // A trace line; "%1" to "%<count>" of text are replaced by the elements
    // of args. out: what the service does, on standard output. warn, on
    // standard error: something is amiss, and the service still did what it
    // should (a body left as it was). err, on standard error: something
    // failed (a message not accepted, a session, a configuration).
    void out(const QString& text, int count = 0, const QList<QString>& args = {});
    void warn(const QString& text, int count = 0, const QList<QString>& args = {});
    void err(const QString& text, int count = 0, const QList<QString>& args = {});

    // Lines as they are, a line end added: a notice that carries its own
    // timestamp, a report, the help.
    void outLine(const QString& lines);
    void errLine(const QString& lines);

private:
    enum class Channel { Out, Err };

    void traceLine(Channel channel, JournalStream::Priority priority, const QString& text, int count,
                   const QList<QString>& args);
    // Writes lines and a line end; the caller holds m_mutex.
    void write(Channel channel, JournalStream::Priority priority, const QString& lines);
    // The caller holds m_mutex.
    const QString& timestamp();

    const QLocale m_locale;
    const bool m_outOnJournal;
    const bool m_errOnJournal;
    // Around the formatting and the write of each call, and the timestamp.
    QMutex m_mutex;
    // The timestamp of the lines of the current second.
    qint64 m_second = -1;
    QString m_stamp;
};
