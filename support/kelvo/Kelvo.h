#pragma once

#include "kelvo_export.h"

#include <QString>

class KELVO_EXPORT Kelvo
{
public:
    // The copyright line printed under a program's banner.
    static QString defaultCopyright();
};
