#pragma once

#include "vestra_export.h"

#include <string>

// Reads a secret typed by an administrator (a password, an OAuth client
// secret): from the terminal without echo, or as the first line of standard
// input when that is not a terminal, so that it never shows on the screen
// nor, unlike an argument, in the process list.
namespace SecretPrompt {

// Whether standard input is a terminal.
VESTRA_EXPORT bool isTerminal();

// Writes the prompt on standard error, reads one line from the terminal with
// its echo off, then ends the prompt's line. The echo comes back on every way
// out, a signal from the terminal (Ctrl-C, Ctrl-\, a hang-up) or a kill
// included: the program then ends as the signal would have ended it.
VESTRA_EXPORT std::string withoutEcho(const char* prompt);

// One line of standard input without its line end (LF or CR LF).
VESTRA_EXPORT std::string readLine();

// The secret: withoutEcho(prompt) on a terminal, else readLine().
VESTRA_EXPORT std::string read(const char* prompt);

} // namespace SecretPrompt
