#pragma once

#include <QString>

// The text of a key in the shared translator: the program's one way to look
// up its texts.
QString bundleText(const char* key);
