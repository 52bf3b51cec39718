/*
 * Formats the current local time with a fixed French locale, whatever the process locale is.
 */
#include "NoticeTimestamp.h"

#include <TimestampHelper.h>

#include <QDateTime>
#include <QLocale>

QString noticeTimestamp()
{
    return TimestampHelper::timestampShortLong(QDateTime::currentDateTime(), QLocale(QLocale::French));
}
