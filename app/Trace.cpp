#include "Trace.h"

#include <FileHelper.h>
#include <TimestampHelper.h>

#include <QDateTime>

Trace::Trace(const QLocale& locale)
    : m_locale(locale)
{
}

// Each line in one insertion, so that it goes out in one write.
void Trace::out(const QString& text, int count, const QList<QString>& args)
{
    FileHelper::out() << traceLine(text, count, args);
}

void Trace::err(const QString& text, int count, const QList<QString>& args)
{
    FileHelper::err() << traceLine(text, count, args);
}

void Trace::outLine(const QString& line)
{
    FileHelper::out() << line + QLatin1Char('\n');
}

void Trace::errLine(const QString& line)
{
    FileHelper::err() << line + QLatin1Char('\n');
}

QString Trace::traceLine(const QString& text, int count, const QList<QString>& args)
{
    QString filled = text;
    const qsizetype last = qMin<qsizetype>(count, args.size());
    for (qsizetype i = 1; i <= last; ++i)
        filled.replace(QLatin1Char('%') + QString::number(i), args.at(i - 1));
    return QLatin1Char('[') + timestamp() + QLatin1String("] ") + filled + QLatin1Char('\n');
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
