#pragma once

#include <QString>

// "1.1.0 (202612101205)": the program's version, from project() in CMake, and
// its build stamp, the QUILLPOST_BUILD_STAMP cache variable.
QString fullVersion();
