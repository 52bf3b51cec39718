#pragma once

#include "kelvo_export.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace TimestampHelper {

// The date in the locale's short format and the time in its long format
// (seconds and time zone), such as "16/12/2026 06:41:12 UTC" in French.
// An invalid date-time gives an empty text.
KELVO_EXPORT QString timestampShortLong(const QDateTime& dateTime, const QLocale& locale);

} // namespace TimestampHelper
