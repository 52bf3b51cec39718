#pragma once

#include <QStringList>

class ResentConfig;
class Trace;

// The queue in the administrator's hands, as Postfix's mailq and postsuper
// give it: what waits in the source directory and what was given up in the
// directory for refused messages, and the way back for a given-up message.
namespace QueueCommands {

// Prints every message file of the source directory (and its
// subdirectories when the scan is recursive) and of the directory for
// refused messages, one line each, then totals; with json, one JSON
// document instead. Reads only: nothing is claimed, moved or changed.
// Directories of any size are read and printed as they go. Returns the
// exit code: 0, or 1 when a directory could not be read.
int list(const ResentConfig& config, bool json, Trace& trace);

// Puts each named file of the directory for refused messages (all of them
// when none is named) back into the source directory as a producer would
// (never half a file under a listed name), under a numbered name when its
// own is taken, without its note and without the start of its lifetime.
// Returns the exit code: 0, or 1 when a file could not be put back (the
// others are still done).
int retry(const ResentConfig& config, const QStringList& files, Trace& trace);

} // namespace QueueCommands
