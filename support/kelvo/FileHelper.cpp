/*
 * Finds files by name suffix through POSIX directory calls, keeping every path as the file
 * system's raw bytes. scanDirectory reads one directory, lets kindOf classify each entry, hands
 * matching paths to a callback and, when recursive, descends into subdirectories after closing its
 * own handle. Unreadable directories go into a failure list shared down the recursion, so one
 * unreadable directory never stops the rest. scanFiles sorts what visitFiles reports, listFiles
 * converts it to text, and displayPath makes any byte path printable.
 */
#include "FileHelper.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Lets unique_ptr close the directory on every return from scanDirectory.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The type of an entry as a listing sees it: a symbolic link counts as the
// regular file it names, never as the directory it names.
enum class EntryKind { File, Directory, Other };

EntryKind kindOf(DIR* dir, const dirent* entry)
{
    unsigned char type = entry->d_type;
    struct stat status = {};
    // Some file systems (XFS without ftype, some NFS servers) do not fill
    // d_type.
    if (type == DT_UNKNOWN) {
        // Not following the link lets the next block judge it; an entry removed since readdir
        // fails here and is dropped.
        if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return EntryKind::Other;
        if (S_ISLNK(status.st_mode))
            type = DT_LNK;
        else if (S_ISDIR(status.st_mode))
            type = DT_DIR;
        else if (S_ISREG(status.st_mode))
            type = DT_REG;
    }
    // Flags 0 make this stat follow the link to its target.
    if (type == DT_LNK) {
        // A dangling link, or a link to something else than a file, is left out.
        if (::fstatat(::dirfd(dir), entry->d_name, &status, 0) != 0 || !S_ISREG(status.st_mode))
            return EntryKind::Other;
        return EntryKind::File;
    }
    return type == DT_REG ? EntryKind::File : type == DT_DIR ? EntryKind::Directory : EntryKind::Other;
}

void scanDirectory(const QByteArray& dir, const QByteArray& suffix, bool recursive,
                   const std::function<void(const QByteArray&)>& found, QList<FileHelper::ScanFailure>& failures)
{
    DirPtr handle(::opendir(dir.constData()));
    if (!handle) {
        failures.append({dir, errno});
        return;
    }
    const QByteArray prefix = dir.endsWith('/') ? dir : dir + '/';
    QList<QByteArray> subdirectories;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (!entry) {
            if (errno != 0)
                failures.append({dir, errno});
            break;
        }
        // Also "." and "..".
        if (entry->d_name[0] == '.')
            continue;
        // fromRawData copies nothing and readdir may reuse its buffer, so prefix + name makes the
        // owned copy before the next call.
        const QByteArray name = QByteArray::fromRawData(entry->d_name, qsizetype(qstrlen(entry->d_name)));
        switch (kindOf(handle.get(), entry)) {
        case EntryKind::File:
            if (name.endsWith(suffix))
                found(prefix + name);
            break;
        case EntryKind::Directory:
            if (recursive)
                subdirectories.append(prefix + name);
            break;
        case EntryKind::Other:
            break;
        }
    }
    // Closing before descending keeps one handle open however deep the tree; subdirectories are
    // then visited depth-first in readdir order.
    handle.reset();
    for (const QByteArray& subdirectory : std::as_const(subdirectories))
        scanDirectory(subdirectory, suffix, recursive, found, failures);
}

// The length of the valid UTF-8 sequence at the start of bytes (RFC 3629,
// section 4), or 0 when it is not one.
qsizetype utf8SequenceLength(const uchar* bytes, qsizetype available)
{
    const uchar lead = bytes[0];
    if (lead < 0x80)
        return 1;
    qsizetype length = 0;
    // The second byte's range is narrowed below for E0, ED, F0 and F4: E0 80 80 fails since 80 is
    // below A0. C0, C1, F5 and above, and a lone continuation byte fall to the else.
    uchar low = 0x80;
    uchar high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong
        else if (lead == 0xF4)
            high = 0x8F; // beyond U+10FFFF
    } else {
        return 0;
    }
    if (available < length || bytes[1] < low || bytes[1] > high)
        return 0;
    for (qsizetype i = 2; i < length; ++i) {
        if (bytes[i] < 0x80 || bytes[i] > 0xBF)
            return 0;
    }
    return length;
}

// C0 and C1 controls and DEL: a file name must not be able to move the
// cursor or start a new line in a report.
bool isControl(const uchar* bytes, qsizetype length)
{
    // A two-byte C2 80 to C2 9F is U+0080 to U+009F, the C1 controls.
    if (length == 1)
        return bytes[0] < 0x20 || bytes[0] == 0x7F;
    return length == 2 && bytes[0] == 0xC2 && bytes[1] < 0xA0;
}

} // namespace

ConsoleStream& FileHelper::out()
{
    // Built on the first call and shared by every caller afterwards.
    static ConsoleStream stream(stdout);
    return stream;
}

ConsoleStream& FileHelper::err()
{
    static ConsoleStream stream(stderr);
    return stream;
}

FileHelper::Scan FileHelper::scanFiles(const QByteArray& dir, const QByteArray& suffix, bool recursive)
{
    Scan scan;
    scan.failures = visitFiles(dir, suffix, recursive, [&scan](const QByteArray& path) { scan.paths.append(path); });
    // readdir gives no fixed order; QByteArray's operator< sorts bytewise.
    std::sort(scan.paths.begin(), scan.paths.end());
    return scan;
}

QList<FileHelper::ScanFailure> FileHelper::visitFiles(const QByteArray& dir, const QByteArray& suffix, bool recursive,
                                                      const std::function<void(const QByteArray&)>& found)
{
    QList<ScanFailure> failures;
    scanDirectory(dir, suffix, recursive, found, failures);
    return failures;
}

QStringList FileHelper::listFiles(const QString& dir, const QString& suffix, bool recursive)
{
    const Scan scan = scanFiles(QFile::encodeName(dir), QFile::encodeName(suffix), recursive);
    QStringList paths;
    paths.reserve(scan.paths.size());
    for (const QByteArray& path : scan.paths)
        paths.append(QFile::decodeName(path));
    return paths;
}

QString FileHelper::displayPath(const QByteArray& path)
{
    QString shown;
    shown.reserve(path.size());
    const auto* bytes = reinterpret_cast<const uchar*>(path.constData());
    const qsizetype size = path.size();
    qsizetype runStart = 0;
    qsizetype i = 0;
    // flushRun decodes the pending run of accepted bytes in one call. Example: "a", 0xE9, "b"
    // flushes "a", writes "\xe9", then "b" is flushed at the end.
    const auto flushRun = [&] {
        if (i > runStart)
            shown += QString::fromUtf8(path.constData() + runStart, i - runStart);
    };
    while (i < size) {
        const qsizetype length = utf8SequenceLength(bytes + i, size - i);
        if (length > 0 && !isControl(bytes + i, length)) {
            i += length;
            continue;
        }
        flushRun();
        const qsizetype escaped = length > 0 ? length : 1;
        for (qsizetype k = 0; k < escaped; ++k)
            shown += QStringLiteral("\\x%1").arg(uint(bytes[i + k]), 2, 16, QLatin1Char('0'));
        i += escaped;
        runStart = i;
    }
    flushRun();
    return shown;
}
