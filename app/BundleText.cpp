/*
 * Returns the shared translator's text for a key read as Latin-1.
 */
#include "BundleText.h"

#include <Translator.h>

QString bundleText(const char* key)
{
    return Translator::getInstance()->string(QLatin1String(key));
}
