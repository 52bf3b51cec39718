#pragma once

#include <QLocale>
#include <QString>

class QCoreApplication;

// Process-wide pieces of the program's start-up, shared by main, the command
// line and the service run.

// "1.0.1 (202612101205)": the program's version and build number.
QString fullVersion();

// Chooses the language from LANG, sets the process locale and loads the
// program's language bundle into the translator. False, after a message on
// standard error, when the bundle cannot be loaded.
bool initLanguage();

// The locale chosen by initLanguage: the system locale, or an English one
// when the system's language is not supported.
QLocale& processLocale();

// The timestamp of the program's notices, always in French.
QString noticeTimestamp();

// The text of a key in the shared translator.
QString bundleText(const char* key);
