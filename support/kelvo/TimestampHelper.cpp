/*
 * Formats a date-time as the locale's short date and long time joined by a blank, or as an empty
 * text when it is invalid.
 */
#include "TimestampHelper.h"

QString TimestampHelper::timestampShortLong(const QDateTime& dateTime, const QLocale& locale)
{
    if (!dateTime.isValid())
        return QString();
    const QString format =
        locale.dateFormat(QLocale::ShortFormat) + QLatin1Char(' ') + locale.timeFormat(QLocale::LongFormat);
    return locale.toString(dateTime, format);
}
