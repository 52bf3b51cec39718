#pragma once

#include "kelvo_export.h"

#include <QString>

namespace Kelvo {

// The copyright line printed under a program's banner.
KELVO_EXPORT QString defaultCopyright();

} // namespace Kelvo
