/*
 * Runs the queue commands beside the service. list prints the waiting and failed message files to
 * standard output, as text or as one JSON object, and retry moves failed files back into the
 * source directory. Listing writes each file as it is visited, so the JSON is built by hand around
 * compact per-file objects, and its sections and end must come in that order for the brackets to
 * match. A waiting file shows as claimed when a write flock on its device and inode appears in the
 * kernel's lock table. Retry claims each file through FileClaim, clears its first-failure
 * attribute, moves it and then removes its note.
 */
#include "QueueCommands.h"

#include "BundleText.h"
#include "FileClaim.h"
#include "ResentConfig.h"
#include "Trace.h"

#include <Exception.h>
#include <FileHelper.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// A file as the lock table names it.
struct FileKey {
    // Major and minor are parsed from the lock table's hex fields and compared with major() and
    // minor() of st_dev, so both sides split the device number the same way.
    quint32 devMajor = 0;
    quint32 devMinor = 0;
    quint64 inode = 0;
    bool operator==(const FileKey& other) const
    {
        return devMajor == other.devMajor && devMinor == other.devMinor && inode == other.inode;
    }
};

// Lets FileKey serve as a QSet member; all three fields feed the hash, matching operator==.
size_t qHash(const FileKey& key, size_t seed = 0)
{
    return qHashMulti(seed, key.devMajor, key.devMinor, key.inode);
}

// The files that an instance of this host holds now: their flock, as the
// kernel lists it, without taking any lock ourselves (a lock taken to
// look would make a sending instance skip the file). Lines read
// "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; those of a waiting
// lock have "->" after the number.
QSet<FileKey> heldFiles()
{
    // Stays empty when the lock table cannot be opened, and then no file shows as claimed.
    QSet<FileKey> held;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return held;
    // A file of /proc has no size: atEnd() would say so at once.
    const QList<QByteArray> lines = locks.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // simplified() collapses the column padding so fields split on single spaces. In the
        // example, fields 1, 3 and 5 are FLOCK, WRITE and fd:01:5678; a waiting lock has "->" as
        // field 1 and fails the FLOCK test.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || fields.at(3) != "WRITE")
            continue;
        const QList<QByteArray> id = fields.at(5).split(':');
        if (id.size() != 3)
            continue;
        bool ok[3] = {};
        // Device parts are hex and the inode is decimal: fd:01:5678 gives major 253, minor 1,
        // inode 5678.
        const FileKey key{id.at(0).toUInt(&ok[0], 16), id.at(1).toUInt(&ok[1], 16), id.at(2).toULongLong(&ok[2])};
        // A line with any part that does not parse is dropped.
        if (ok[0] && ok[1] && ok[2])
            held.insert(key);
    }
    return held;
}

// Seconds since the epoch of the first temporary refusal kept with the
// file, or 0.
qint64 firstFailureOf(const QByteArray& path)
{
    char value[32] = {};
    // One byte is held back so the buffer always ends in a zero. The attribute is read without
    // taking any lock.
    const ssize_t size = ::getxattr(path.constData(), FileClaim::FirstFailureAttribute, value, sizeof value - 1);
    // A missing attribute, an error and an empty value all give 0, which the listing shows as no
    // first failure.
    if (size <= 0)
        return 0;
    bool ok = false;
    const qint64 seconds = QByteArray(value, size).toLongLong(&ok);
    // A value that is not a positive integer counts as none too.
    return ok && seconds > 0 ? seconds : 0;
}

QString age(qint64 seconds)
{
    // A modification time in the future would give a negative age: it shows as 0 s.
    seconds = qMax<qint64>(seconds, 0);
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min").arg(seconds / 60);
    // For example, 5000 s gives "1 h 23 min": 5000 / 3600 = 1, and 5000 / 60 % 60 = 23, with the
    // minutes zero-padded to two digits.
    if (seconds < 86400)
        return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'));
    // For example, 200000 s gives "2 d 7 h": 200000 / 86400 = 2, and 200000 / 3600 % 24 = 7.
    return QStringLiteral("%1 d %2 h").arg(seconds / 86400).arg(seconds / 3600 % 24);
}

QString isoTime(qint64 seconds)
{
    // Shifted to offset 0, so the string is the same on any host, whatever its time zone.
    return QDateTime::fromSecsSinceEpoch(seconds).toOffsetFromUtc(0).toString(Qt::ISODate);
}

// What the note beside a given-up message says of when and why.
struct Note {
    QString date;
    QStringList reply;
};

Note noteOf(const QByteArray& path)
{
    Note note;
    // The note is the message's path plus ".txt". When there is none, both fields stay empty and
    // the listing shows None.
    QFile file(QFile::decodeName(path + ".txt"));
    if (!file.open(QIODevice::ReadOnly))
        return note;
    // A note is a few lines; a file grown beyond that is not one.
    for (int lines = 0; lines < 1000 && !file.atEnd(); ++lines) {
        // Each read is capped at 4096 bytes, so a longer line comes in pieces. mid(6) and mid(7)
        // drop the "Date: " and "Reply: " prefixes, and every Reply line is kept, in order.
        const QString line = QString::fromUtf8(file.readLine(4096)).trimmed();
        if (line.startsWith(QLatin1String("Date: ")))
            note.date = line.mid(6);
        else if (line.startsWith(QLatin1String("Reply: ")))
            note.reply.append(line.mid(7));
    }
    return note;
}

// Standard output, written as it goes: the listing of a large directory is
// never held whole.
void print(const QByteArray& bytes)
{
    // Nothing is flushed here; list flushes once, at the end.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

class Listing
{
public:
    // The lock table and the clock are read once, so every file of a listing is judged against the
    // same snapshot and the same now.
    Listing(bool json, Trace& trace)
        : m_json(json)
        , m_trace(trace)
        , m_held(heldFiles())
        , m_now(QDateTime::currentSecsSinceEpoch())
    {
    }

    // Lists the files of dir; false when a directory could not be read.
    bool section(const char* name, const QString& dir, bool recursive, bool failed)
    {
        // The first section opens the JSON object, and each later one first closes the previous
        // section's array. In text mode, a translated header is printed instead.
        if (m_json)
            print(QByteArray(m_sections++ > 0 ? "]," : "{") + '"' + name + "\":[");
        else
            print((bundleText(failed ? "QueueFailedHeader" : "QueueWaitingHeader").arg(dir) + QLatin1Char('\n'))
                      .toUtf8());
        qsizetype count = 0;
        const QList<FileHelper::ScanFailure> failures =
            FileHelper::visitFiles(QFile::encodeName(dir), QByteArrayLiteral(".eml"), recursive,
                                   [&](const QByteArray& path) { count += file(path, failed, count) ? 1 : 0; });
        for (const FileHelper::ScanFailure& failure : failures) {
            m_trace.errLine(bundleText("DirectoryUnreadable")
                                .arg(FileHelper::displayPath(failure.path), qt_error_string(failure.error)));
        }
        // Each unreadable directory is reported on its own line, but whatever files could be
        // visited are still listed.
        return failures.isEmpty();
    }

    void end()
    {
        // Closes the last section's array and adds the totals object. Together with list, this
        // keeps the JSON keys waiting, failed and totals.
        if (m_json) {
            const QJsonObject totals{{QStringLiteral("waiting"), m_waiting},
                                     {QStringLiteral("waitingSize"), m_waitingSize},
                                     {QStringLiteral("failed"), m_failed},
                                     {QStringLiteral("failedSize"), m_failedSize}};
            print("],\"totals\":" + QJsonDocument(totals).toJson(QJsonDocument::Compact) + "}\n");
            return;
        }
        print((bundleText("QueueTotals")
                   .arg(QString::number(m_waiting), QString::number(m_waitingSize), QString::number(m_failed),
                        QString::number(m_failedSize))
               + QLatin1Char('\n'))
                  .toUtf8());
    }

private:
    bool file(const QByteArray& path, bool failed, qsizetype index)
    {
        struct stat status = {};
        // Gone since the directory was read: sent meanwhile.
        if (::stat(path.constData(), &status) != 0)
            return false;
        // Only whole seconds of the modification time are used, for both the age and the ISO time.
        const qint64 modified = status.st_mtim.tv_sec;
        const QString shown = FileHelper::displayPath(path);
        (failed ? m_failed : m_waiting) += 1;
        (failed ? m_failedSize : m_waitingSize) += qint64(status.st_size);
        // Count and size were already added to the failed or waiting totals, chosen by the
        // section's kind.
        QJsonObject object{{QStringLiteral("path"), shown},
                           {QStringLiteral("size"), qint64(status.st_size)},
                           {QStringLiteral("modified"), isoTime(modified)}};
        QString line = failed
            ? QString()
            : bundleText("QueueWaitingFile").arg(shown, QString::number(status.st_size), age(m_now - modified));
        if (failed) {
            const Note note = noteOf(path);
            // A missing date or reply becomes JSON null, not an empty string.
            object.insert(QStringLiteral("date"), note.date.isEmpty() ? QJsonValue() : QJsonValue(note.date));
            object.insert(QStringLiteral("reply"),
                          note.reply.isEmpty() ? QJsonValue() : QJsonValue(note.reply.join(QLatin1Char('\n'))));
            // Reply lines are joined with spaces in text and with newlines in JSON.
            line =
                bundleText("QueueFailedFile")
                    .arg(shown, QString::number(status.st_size), note.date.isEmpty() ? bundleText("None") : note.date,
                         note.reply.isEmpty() ? bundleText("None") : note.reply.join(QLatin1Char(' ')));
        } else {
            const qint64 first = firstFailureOf(path);
            // Claimed means that some process on this host held a write flock on the same device
            // and inode when the listing began; it may have let go since.
            const bool claimed =
                m_held.contains(FileKey{major(status.st_dev), minor(status.st_dev), quint64(status.st_ino)});
            object.insert(QStringLiteral("firstFailure"), first > 0 ? QJsonValue(isoTime(first)) : QJsonValue());
            object.insert(QStringLiteral("claimed"), claimed);
            if (first > 0)
                line += bundleText("QueueFirstFailure").arg(isoTime(first));
            if (claimed)
                line += bundleText("QueueClaimed");
        }
        if (m_json)
            print((index > 0 ? "," : "") + QJsonDocument(object).toJson(QJsonDocument::Compact));
        else
            print(("  " + line + QLatin1Char('\n')).toUtf8());
        return true;
    }

    const bool m_json;
    Trace& m_trace;
    const QSet<FileKey> m_held;
    const qint64 m_now;
    int m_sections = 0;
    qint64 m_waiting = 0;
    qint64 m_waitingSize = 0;
    qint64 m_failed = 0;
    qint64 m_failedSize = 0;
};

// The message file of dir that name names: a bare name, or a path whose
// directory is dir; empty when it is not one.
QByteArray fileOfDirectory(const QString& name, const QString& dir)
{
    // A name without a slash is taken inside dir. A name with one is resolved from the working
    // directory and must lie directly in dir, compared by canonical paths.
    const QString path = name.contains(QLatin1Char('/')) ? name : dir + QLatin1Char('/') + name;
    const QFileInfo info(path);
    // Symbolic links, non-regular files and names not ending in .eml are refused.
    if (!name.endsWith(QLatin1String(".eml")) || info.isSymLink() || !info.isFile()
        || info.absoluteDir().canonicalPath() != QDir(dir).canonicalPath())
        return {};
    return QFile::encodeName(path);
}

} // namespace

int QueueCommands::list(const ResentConfig& config, bool json, Trace& trace)
{
    Listing listing(json, trace);
    bool read = listing.section("waiting", config.sourcePath(), config.isRecursive(), false);
    // In JSON with no failed directory, an empty failed array is written, so the object's keys
    // stay the same.
    if (const QString* failed = config.refusedDir())
        read = listing.section("failed", *failed, false, true) && read;
    else if (json)
        print("],\"failed\":[");
    listing.end();
    // print does not flush, so all output is pushed out here before returning.
    std::fflush(stdout);
    return read ? 0 : 1;
}

int QueueCommands::retry(const ResentConfig& config, const QStringList& files, Trace& trace)
{
    const QString* dir = config.refusedDir();
    if (!dir) {
        trace.errLine(bundleText("QueueNoFailedDir"));
        return 1;
    }
    QList<QByteArray> paths;
    int status = 0;
    // Without names, every .eml directly in the failed directory is taken, with no recursion.
    if (files.isEmpty()) {
        const FileHelper::Scan scan = FileHelper::scanFiles(QFile::encodeName(*dir), QByteArrayLiteral(".eml"), false);
        for (const FileHelper::ScanFailure& failure : scan.failures) {
            trace.errLine(bundleText("DirectoryUnreadable")
                              .arg(FileHelper::displayPath(failure.path), qt_error_string(failure.error)));
            status = 1;
        }
        paths = scan.paths;
    }
    // Each bad name sets status to 1, but the remaining names are still processed.
    for (const QString& name : files) {
        const QByteArray path = fileOfDirectory(name, *dir);
        if (path.isEmpty()) {
            trace.errLine(bundleText("QueueNotInFailedDir").arg(name, *dir));
            status = 1;
            continue;
        }
        paths.append(path);
    }
    const QByteArray source = QFile::encodeName(config.sourcePath());
    for (const QByteArray& path : std::as_const(paths)) {
        // Claimed the way the sender claims, so a file locked elsewhere is reported busy rather
        // than moved under its holder.
        FileClaim claim(path);
        try {
            // A running service never claims here; another retry might.
            if (claim.claim() != FileClaim::State::Claimed) {
                trace.errLine(bundleText("QueueNotPutBack").arg(claim.displayPath(), bundleText("QueueBusy")));
                status = 1;
                continue;
            }
            QByteArray bytes;
            if (!claim.read(bytes)) {
                trace.errLine(bundleText("QueueNotPutBack").arg(claim.displayPath(), bundleText("QueueBusy")));
                status = 1;
                continue;
            }
            bytes.clear();
            // Refused again some day, it starts a lifetime of its own.
            claim.clearFirstFailure();
            // The move carries an empty note; any result other than Done reports the file as busy.
            if (claim.moveTo(source, QByteArray()) != FileClaim::Removal::Done) {
                trace.errLine(bundleText("QueueNotPutBack").arg(claim.displayPath(), bundleText("QueueBusy")));
                status = 1;
                continue;
            }
        } catch (Exception& e) {
            trace.errLine(bundleText("QueueNotPutBack").arg(claim.displayPath(), e.detail()));
            status = 1;
            continue;
        }
        ::unlink((path + ".txt").constData());
        // Reached only after a Done move; the old note was unlinked just above, and its result
        // goes unchecked.
        trace.outLine(bundleText("QueuePutBack").arg(claim.displayPath(), FileHelper::displayPath(claim.movedTo())));
    }
    // 1 when any name, directory or file failed, even if others were put back.
    return status;
}
