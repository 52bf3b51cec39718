/*
 * Builds the library's version texts from the macros of tarnlink_version.h: major, minor and patch
 * joined by dots, the build stamp as a number, and the two together.
 */
#include "TarnlinkInfo.h"

#include "tarnlink_version.h"

QString TarnlinkInfo::version()
{
    return QStringLiteral("%1.%2.%3")
        .arg(QStringLiteral(TARNLINK_VERSION_MAJOR), QStringLiteral(TARNLINK_VERSION_MINOR))
        .arg(TARNLINK_VERSION_PATCH);
}

QString TarnlinkInfo::build()
{
    return QString::number(TARNLINK_BUILD_STAMP);
}

QString TarnlinkInfo::fullVersion()
{
    return QStringLiteral("%1 (%2)").arg(version(), build());
}
