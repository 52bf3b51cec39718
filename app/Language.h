#pragma once

#include <QLocale>

// Chooses the language from LANG, sets the process locale and loads the
// program's language bundle into the translator. False, after a message on
// standard error, when the bundle cannot be loaded.
bool initLanguage();

// The locale chosen by initLanguage: the system locale, or an English one
// when the system's language is not supported.
QLocale& processLocale();
