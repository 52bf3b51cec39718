#pragma once

#include "tarnlink_export.h"

#include <QString>

// The library's version, fixed when it is built.
namespace TarnlinkInfo {

TARNLINK_EXPORT QString version();     // "1.1.0"
TARNLINK_EXPORT QString build();       // the 12-digit build stamp
TARNLINK_EXPORT QString fullVersion(); // "1.1.0 (202612101512)"

} // namespace TarnlinkInfo
