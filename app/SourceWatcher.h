#pragma once

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

// Watches the source directory (and, with recursion, its subdirectories that
// a scan reads) and tells, a short moment after a ".eml" file appeared in one
// of them, that new files wait. Files that leave, or that were there when the
// watch began, are not news: only a name that was not there, or that now
// names another file, is. Events are read by the event loop, so between two
// cycles, never during one.
class SourceWatcher : public QObject
{
    Q_OBJECT

public:
    // Events closer together than this make one look at the directories.
    static constexpr int SettleMs = 1000;

    explicit SourceWatcher(QObject* parent = nullptr);

    // Watches source, and its subdirectories when recursive; the files there
    // now are new when filesAreNew. Keeps the watch as it is when it already
    // covers them.
    void watch(const QString& source, bool recursive, bool filesAreNew);
    // Watches nothing.
    void stop();
    bool isWatching() const { return m_active; }
    // Watches the source directory again when it was removed and is back;
    // its files then count as new. For a periodic call.
    void recover();

Q_SIGNALS:
    // New files wait in the watched directories.
    void filesArrived();

private:
    // What makes a file another one under the same name.
    struct Identity {
        qint64 inode = 0;
        qint64 changedNs = 0;
        bool operator==(const Identity& other) const { return inode == other.inode && changedNs == other.changedNs; }
    };
    using Listing = QHash<QByteArray, Identity>;

    void onDirectoryChanged(const QString& path);
    void look();
    // Watches dir and, with recursion, its subdirectories; when filesAreNew,
    // the files found there are news.
    void add(const QString& dir, bool filesAreNew);
    // Stops watching dir and the directories under it.
    void forget(const QString& dir);
    static Listing list(const QString& dir);

    QFileSystemWatcher m_watcher;
    QTimer m_settle;
    QString m_source;
    bool m_recursive = false;
    bool m_active = false;
    // The .eml files of each watched directory at the last look.
    QHash<QString, Listing> m_files;
    QSet<QString> m_changed;
    bool m_arrived = false;
};
