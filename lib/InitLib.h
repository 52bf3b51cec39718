#pragma once

#include "tarnlink_export.h"

// Library start-up. The library registers tarnlinkAutoInit as a start-up
// routine of QCoreApplication when it is loaded, so a program only has to
// create its application object. The start-up loads the library's language
// bundle (chosen from LANG) into the shared translator, then initialises
// libcurl and GMime; both are released when the process exits.

// Runs the start-up once per process; later calls return at once.
TARNLINK_EXPORT void tarnlinkInit();

// Calls tarnlinkInit the first time it is called.
TARNLINK_EXPORT void tarnlinkEnsureInit();

// Releases GMime and libcurl once; there is no way back.
TARNLINK_EXPORT void tarnlinkCleanup();
