/*
 * Keeps, for each watched directory, a listing of its .eml files keyed by name with inode and
 * change time, and compares a fresh listing with it to decide whether files arrived. Directory
 * events only collect paths and start a single-shot settle timer. When it fires, look() lists each
 * changed directory again, repairs watches on directories that vanished or were replaced, follows
 * added and removed subdirectories when recursive, and emits filesArrived at most once. add() and
 * forget() keep m_files and the QFileSystemWatcher's directories in step.
 */
#include "SourceWatcher.h"

#include <FileHelper.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

SourceWatcher::SourceWatcher(QObject* parent)
    : QObject(parent)
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(SettleMs);
    connect(&m_settle, &QTimer::timeout, this, &SourceWatcher::look);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &SourceWatcher::onDirectoryChanged);
}

void SourceWatcher::watch(const QString& source, bool recursive, bool filesAreNew)
{
    // cleanPath makes "src/" and "src" equal, so a repeat call keeps the listings and known files
    // are not reported again.
    if (m_active && QDir::cleanPath(source) == m_source && recursive == m_recursive)
        return;
    stop();
    m_source = QDir::cleanPath(source);
    m_recursive = recursive;
    m_active = true;
    add(m_source, filesAreNew);
    // Files that add counted as new are reported after the settle delay, through look() like any
    // event.
    if (m_arrived)
        m_settle.start();
}

void SourceWatcher::stop()
{
    m_active = false;
    m_settle.stop();
    m_changed.clear();
    m_arrived = false;
    m_files.clear();
    const QStringList watched = m_watcher.directories();
    if (!watched.isEmpty())
        m_watcher.removePaths(watched);
}

void SourceWatcher::recover()
{
    // Nothing to do while the root is still watched; when add() fails because the directory is
    // still absent, the next call tries again.
    if (!m_active || m_watcher.directories().contains(m_source))
        return;
    // Clears leftover listings under the root so that add starts fresh and every file it finds
    // counts as new.
    forget(m_source);
    add(m_source, true);
    if (m_arrived && !m_settle.isActive())
        m_settle.start();
}

void SourceWatcher::onDirectoryChanged(const QString& path)
{
    m_changed.insert(path);
    // Later events do not restart the timer: a burst is looked at SettleMs after its first event.
    if (!m_settle.isActive())
        m_settle.start();
}

void SourceWatcher::look()
{
    // Taken out first, so paths reported afterwards start the next settle round.
    const QSet<QString> changed = std::exchange(m_changed, {});
    for (const QString& dir : changed) {
        // Left behind by an earlier look.
        if (!m_files.contains(dir))
            continue;
        if (!QFileInfo(dir).isDir()) {
            forget(dir);
            continue;
        }
        // Moved away and another put in its place: the watch went with the
        // old one.
        if (!m_watcher.directories().contains(dir)) {
            forget(dir);
            add(dir, true);
            continue;
        }
        const Listing now = list(dir);
        const Listing before = m_files.value(dir);
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            const auto known = before.constFind(it.key());
            // A name missing before, or whose inode or change time differ, counts as arrived;
            // names found only before (files that left) are ignored.
            if (known == before.cend() || !(*known == it.value()))
                m_arrived = true;
        }
        m_files.insert(dir, now);
        if (!m_recursive)
            continue;
        const QString prefix = dir + QLatin1Char('/');
        QSet<QString> present;
        for (const QString& name : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks))
            present.insert(prefix + name);
        QStringList gone;
        for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
            const QString& watched = it.key();
            // Only direct children: with prefix "src/", "src/a" is tested but "src/a/b" is
            // skipped, and it goes anyway when forget removes "src/a" with everything under it.
            if (watched.startsWith(prefix) && !watched.mid(prefix.size()).contains(QLatin1Char('/'))
                && !present.contains(watched))
                gone.append(watched);
        }
        for (const QString& subdirectory : std::as_const(gone))
            forget(subdirectory);
        for (const QString& subdirectory : std::as_const(present)) {
            // A new subdirectory's files count as new.
            if (!m_files.contains(subdirectory))
                add(subdirectory, true);
        }
    }
    if (std::exchange(m_arrived, false))
        Q_EMIT filesArrived();
}

void SourceWatcher::add(const QString& dir, bool filesAreNew)
{
    // Watched before it is listed: a file that comes in between is seen by
    // one or the other.
    if (!QFileInfo(dir).isDir() || !m_watcher.addPath(dir))
        return;
    const Listing files = list(dir);
    // With filesAreNew false, the files present are recorded silently, so only later changes are
    // news.
    if (filesAreNew && !files.isEmpty())
        m_arrived = true;
    m_files.insert(dir, files);
    if (!m_recursive)
        return;
    const QString prefix = dir + QLatin1Char('/');
    // Hidden directories are never scanned, nor links to directories.
    for (const QString& name : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks))
        add(prefix + name, filesAreNew);
}

void SourceWatcher::forget(const QString& dir)
{
    const QString prefix = dir + QLatin1Char('/');
    QStringList removed;
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        // The trailing slash keeps forgetting "src/a" from catching "src/ab".
        if (it.key() == dir || it.key().startsWith(prefix))
            removed.append(it.key());
    }
    for (const QString& path : std::as_const(removed))
        m_files.remove(path);
    // The watcher drops a directory that is removed by itself.
    const QStringList watched = m_watcher.directories();
    QStringList stale;
    for (const QString& path : removed) {
        if (watched.contains(path))
            stale.append(path);
    }
    if (!stale.isEmpty())
        m_watcher.removePaths(stale);
}

SourceWatcher::Listing SourceWatcher::list(const QString& dir)
{
    const QByteArray native = QFile::encodeName(dir);
    const FileHelper::Scan scan = FileHelper::scanFiles(native, QByteArrayLiteral(".eml"), false);
    // The key is the path after dir and its separator: "/src/x.eml" under "/src" becomes "x.eml",
    // and no separator is skipped when dir already ends in '/'.
    const qsizetype nameStart = native.endsWith('/') ? native.size() : native.size() + 1;
    Listing files;
    files.reserve(scan.paths.size());
    for (const QByteArray& path : scan.paths) {
        struct stat status = {};
        // A file that lstat cannot read, such as one removed since the scan, is left out.
        if (::lstat(path.constData(), &status) != 0)
            continue;
        // The change time in nanoseconds is seconds × 1000000000 plus the nanosecond part.
        files.insert(path.mid(nameStart),
                     {qint64(status.st_ino), qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec});
    }
    return files;
}
