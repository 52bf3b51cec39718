#pragma once

#include <QList>
#include <QLocale>
#include <QString>

// The service's lines on standard output and standard error. A trace line is
// "[timestamp] text", the timestamp in the process's locale. Every line the
// service writes on standard error goes through here, so that what marks an
// error line for whoever reads it (a terminal, the journal) is decided in
// one place.
class Trace
{
public:
    explicit Trace(const QLocale& locale);
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // The locale of the timestamps, and of the figures of the traces.
    const QLocale& locale() const { return m_locale; }

    // A trace line on standard output or standard error; "%1" to "%<count>"
    // of text are replaced by the elements of args.
    void out(const QString& text, int count = 0, const QList<QString>& args = {});
    void err(const QString& text, int count = 0, const QList<QString>& args = {});

    // A line as it is: a notice that carries its own timestamp, a report.
    void outLine(const QString& line);
    void errLine(const QString& line);

private:
    // The whole line, its line end included.
    QString traceLine(const QString& text, int count, const QList<QString>& args);
    const QString& timestamp();

    QLocale m_locale;
    // The timestamp of the lines of the current second.
    qint64 m_second = -1;
    QString m_stamp;
};
