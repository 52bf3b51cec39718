#pragma once

#include "ConsoleStream.h"
#include "kelvo_export.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace FileHelper {

// A directory that a scan could not read, with the system's error number.
struct ScanFailure {
    QByteArray path;
    int error = 0;
};

// What a scan found. Paths are the file system's own bytes: a Linux file
// name need not be valid UTF-8, and a QString could not give it back.
struct Scan {
    QList<QByteArray> paths; // sorted bytewise
    QList<ScanFailure> failures;
};

// Process-wide streams on standard output and standard error.
KELVO_EXPORT ConsoleStream& out();
KELVO_EXPORT ConsoleStream& err();

// The regular files under dir whose names end in suffix (case-sensitive),
// sorted so that every run sees the same order, and the directories that
// could not be read (dir itself included). Hidden files and directories
// are skipped. With recursive, subdirectories are scanned too, but a
// symbolic link to a directory is never followed; a link to a regular
// file is listed.
KELVO_EXPORT Scan scanFiles(const QByteArray& dir, const QByteArray& suffix, bool recursive);

// The same files as scanFiles, handed to found one at a time as the
// directories are read, in no particular order, so that a directory of any
// size is never held whole; returns the directories that could not be read.
KELVO_EXPORT QList<ScanFailure> visitFiles(const QByteArray& dir, const QByteArray& suffix, bool recursive,
                                           const std::function<void(const QByteArray&)>& found);

// scanFiles for callers that only want text paths: the failures are
// dropped, and a name that is not valid UTF-8 comes out altered (U+FFFD),
// so that it no longer names the file.
KELVO_EXPORT QStringList listFiles(const QString& dir, const QString& suffix, bool recursive);

// A native path as text to show: valid UTF-8 as it is; the bytes of an
// invalid sequence, and control characters, as "\xe9" (like the
// configuration's messages show control characters).
KELVO_EXPORT QString displayPath(const QByteArray& path);

} // namespace FileHelper
