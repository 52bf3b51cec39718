#pragma once

#include "tarnlink_export.h"

#include <QString>

// The library's version, fixed when it is built.
class TARNLINK_EXPORT TarnlinkInfo
{
public:
    TarnlinkInfo() = default;

    static QString version();     // "1.0.1"
    static QString build();       // the 12-digit build stamp
    static QString fullVersion(); // "1.0.1 (202612101512)"
};
