#include "FileHelper.h"

#include <QDirIterator>

ConsoleStream& FileHelper::out()
{
    static ConsoleStream stream(stdout);
    return stream;
}

ConsoleStream& FileHelper::err()
{
    static ConsoleStream stream(stderr);
    return stream;
}

QStringList FileHelper::listFiles(const QString& dir, const QString& suffix, bool recursive)
{
    QStringList paths;
    const QDirIterator::IteratorFlags flags = recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags;
    // Without FollowSymlinks, the iterator does not descend into linked directories.
    QDirIterator it(dir, QDir::Files, flags);
    while (it.hasNext()) {
        it.next();
        if (it.fileName().endsWith(suffix))
            paths.append(it.filePath());
    }
    paths.sort();
    return paths;
}
