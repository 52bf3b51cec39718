#pragma once

#include "ConsoleStream.h"
#include "kelvo_export.h"

#include <QString>
#include <QStringList>

class KELVO_EXPORT FileHelper
{
public:
    // Process-wide streams on standard output and standard error.
    static ConsoleStream& out();
    static ConsoleStream& err();

    // Paths of the regular files under dir whose names end in suffix
    // (case-sensitive), sorted by path so that every run sees the same order.
    // Hidden files are skipped. With recursive, subdirectories are scanned
    // too, but a symbolic link to a directory is never followed.
    static QStringList listFiles(const QString& dir, const QString& suffix, bool recursive);
};
