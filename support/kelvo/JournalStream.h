#pragma once

#include "kelvo_export.h"

#include <QByteArray>

// Lines for the systemd journal. A service's standard output and error are
// often a stream into the journal, which reads them line by line and takes a
// "<N>" at the start of a line as its priority (sd-daemon(3)); elsewhere the
// lines go out as they are.
namespace JournalStream {

// The priorities of syslog(3), as the prefix carries them.
enum Priority {
    Error = 3,
    Warning = 4,
    Info = 6,
    Debug = 7,
};

// Whether "DEVICE:INODE" (the value of JOURNAL_STREAM, two decimal numbers)
// names the file open on descriptor fd. A malformed value names none.
KELVO_EXPORT bool names(const QByteArray& journalStream, int fd);

// Whether descriptor fd is the stream that systemd connected to the
// journal: JOURNAL_STREAM names it (systemd.exec(5)). Standard output and
// standard error are told apart, since either may go elsewhere.
KELVO_EXPORT bool isJournal(int fd);

// text with the priority's prefix at the start of each of its lines when
// onJournal, else text as it is. A line end closes a line; text that does
// not end with one ends with an open line, which is prefixed too.
KELVO_EXPORT QByteArray withPriority(const QByteArray& text, Priority priority, bool onJournal);

} // namespace JournalStream
