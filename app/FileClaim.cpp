#include "FileClaim.h"

#include "BundleText.h"

#include <Exception.h>
#include <FileHelper.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

class Descriptor
{
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    // Closes now, for the error that close() may report.
    int close()
    {
        const int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

QByteArray directoryOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

QByteArray nameOf(const QByteArray& path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

// "a.eml" as "a-2.eml": a name of its own that keeps the suffix.
QByteArray numbered(const QByteArray& name, int number)
{
    const qsizetype dot = name.lastIndexOf('.');
    const QByteArray mark = '-' + QByteArray::number(number);
    return dot <= 0 ? name + mark : name.left(dot) + mark + name.mid(dot);
}

// Hidden (the listing skips it) and unique to this process and file, on
// every host that shares the directory.
QByteArray privateName(const QByteArray& dir, const struct stat& file)
{
    static const QByteArray instance = [] {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        return QByteArray(host) + '-' + QByteArray::number(::getpid());
    }();
    return dir + "/.quillpost-" + instance + '-' + QByteArray::number(quint64(file.st_ino));
}

// Gives the file at from the name to, unless to exists (false, errno
// EEXIST).
bool renameNoReplace(const QByteArray& from, const QByteArray& to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // NFS does not take the flag; a hard link is refused on an existing name
    // all the same.
    if (::link(from.constData(), to.constData()) != 0)
        return false;
    ::unlink(from.constData());
    return true;
}

// Gives the file at from the name `name` in dir or, when that is taken, a
// numbered one ("a-2.eml"...). The new path, or empty with errno set.
QByteArray renameUnique(const QByteArray& from, const QByteArray& dir, const QByteArray& name)
{
    for (int number = 1; number < 1000; ++number) {
        QByteArray target = dir + '/' + (number == 1 ? name : numbered(name, number));
        if (renameNoReplace(from, target))
            return target;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

bool writeAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

QString systemError()
{
    return qt_error_string(errno);
}

// stat(2), asked again when a network file system answers that its handle of
// the name went stale (ESTALE): a fresh lookup usually succeeds.
bool statName(const QByteArray& path, struct stat& status)
{
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        if (::stat(path.constData(), &status) == 0)
            return true;
        if (errno != ESTALE || attempt == attempts)
            return false;
    }
}

} // namespace

FileClaim::FileClaim(const QByteArray& path)
    : m_path(path)
{
}

FileClaim::~FileClaim()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString FileClaim::displayPath() const
{
    return FileHelper::displayPath(m_path);
}

FileClaim::State FileClaim::claim()
{
    const QString prefix = QStringLiteral("FileClaim::State FileClaim::claim() -> ");
    // Over NFS, flock is carried by a POSIX lock, which needs a descriptor
    // open for writing to be exclusive: read-write wherever allowed.
    // O_NONBLOCK: a FIFO put under the name must not hang the cycle.
    // O_NOFOLLOW: a symbolic link is refused, see below.
    const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    m_fd = ::open(m_path.constData(), O_RDWR | flags);
    if (m_fd < 0 && (errno == EACCES || errno == EROFS || errno == ETXTBSY))
        m_fd = ::open(m_path.constData(), O_RDONLY | flags);
    if (m_fd < 0) {
        if (errno == ENOENT)
            return State::Gone;
        // A link shares its file's lock but not its name: sent under the
        // link and deleted, the file would go again under its own name. And
        // whoever may drop files here would have the service send files
        // that it alone may read.
        if (errno == ELOOP)
            throw Exception(prefix + bundleText("FileIsLink").arg(displayPath()));
        throw Exception(prefix + bundleText("CannotOpenFile").arg(displayPath(), systemError()));
    }
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return State::Busy;
        if (errno != EINTR)
            throw Exception(prefix + bundleText("CannotLockFile").arg(displayPath(), systemError()));
    }
    if (::fstat(m_fd, &m_claimed) != 0)
        throw Exception(prefix + bundleText("CannotOpenFile").arg(displayPath(), systemError()));
    // Opened, then locked: meanwhile the holder of the lock may have sent and
    // deleted the file, and a producer may have made a new one of that name.
    struct stat named = {};
    if (::stat(m_path.constData(), &named) != 0) {
        if (errno == ENOENT)
            return State::Gone;
        throw Exception(prefix + bundleText("CannotOpenFile").arg(displayPath(), systemError()));
    }
    if (!sameFile(named, m_claimed) || !S_ISREG(m_claimed.st_mode))
        return State::Gone;
    return State::Claimed;
}

qint64 FileClaim::secondsSinceModified() const
{
    return qint64(std::time(nullptr)) - qint64(m_claimed.st_mtim.tv_sec);
}

qint64 FileClaim::firstFailure() const
{
    char value[32] = {};
    const ssize_t size = ::fgetxattr(m_fd, FirstFailureAttribute, value, sizeof value - 1);
    if (size < 0)
        return errno == ENODATA ? 0 : -1;
    // Anything but a time is no mark: the next failure writes a good one.
    bool ok = false;
    const qint64 seconds = QByteArray(value, size).toLongLong(&ok);
    return ok && seconds > 0 ? seconds : 0;
}

int FileClaim::setFirstFailure(qint64 secondsSinceEpoch)
{
    const QByteArray value = QByteArray::number(secondsSinceEpoch);
    return ::fsetxattr(m_fd, FirstFailureAttribute, value.constData(), size_t(value.size()), 0) == 0 ? 0 : -1;
}

void FileClaim::clearFirstFailure()
{
    ::fremovexattr(m_fd, FirstFailureAttribute);
}

bool FileClaim::read(QByteArray& bytes)
{
    const QString prefix = QStringLiteral("bool FileClaim::read(QByteArray&) -> ");
    if (::fstat(m_fd, &m_read) != 0)
        throw Exception(prefix + bundleText("FileReadError").arg(displayPath(), systemError()));
    const qsizetype expected = qsizetype(m_read.st_size);
    // One byte more than the size: getting it means the file grew.
    bytes.resize(expected + 1);
    qsizetype total = 0;
    while (total < bytes.size()) {
        const ssize_t count = ::pread(m_fd, bytes.data() + total, size_t(bytes.size() - total), off_t(total));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            bytes.clear();
            throw Exception(prefix + bundleText("FileReadError").arg(displayPath(), systemError()));
        }
        if (count == 0)
            break;
        total += count;
    }
    struct stat after = {};
    if (::fstat(m_fd, &after) != 0) {
        bytes.clear();
        throw Exception(prefix + bundleText("FileReadError").arg(displayPath(), systemError()));
    }
    if (total != expected || !isUnchanged(after)) {
        bytes.clear();
        return false;
    }
    bytes.resize(total);
    m_hasRead = true;
    return true;
}

bool FileClaim::isUnchanged(const struct stat& now) const
{
    return now.st_size == m_read.st_size && now.st_mtim.tv_sec == m_read.st_mtim.tv_sec
        && now.st_mtim.tv_nsec == m_read.st_mtim.tv_nsec;
}

FileClaim::Removal FileClaim::detach()
{
    const QString prefix = QStringLiteral("FileClaim::Removal FileClaim::detach() -> ");
    const auto fail = [&](const QByteArray& path) {
        throw Exception(prefix + bundleText("FileRemoveError").arg(FileHelper::displayPath(path), systemError()));
    };
    struct stat now = {};
    if (!m_hasRead || ::fstat(m_fd, &now) != 0)
        fail(m_path);
    // A producer still writing (or writing again) under the name.
    if (!isUnchanged(now))
        return Removal::Changed;
    struct stat named = {};
    if (!statName(m_path, named)) {
        if (errno == ENOENT)
            return Removal::Gone;
        fail(m_path);
    }
    // A new file renamed onto the name during the transfer is not the one
    // sent: it stays.
    if (!sameFile(named, m_claimed))
        return Removal::Gone;

    // Between that check and an unlink of the name, a producer could still
    // rename a new file onto it, which the unlink would delete unsent. So the
    // name is first taken off whatever it names at that instant (rename is
    // atomic, NFS included), and what was taken is checked again: a file
    // that is not the one sent, unchanged, gets its name back.
    const QByteArray detached = privateName(directoryOf(m_path), m_claimed);
    if (::rename(m_path.constData(), detached.constData()) != 0) {
        if (errno == ENOENT)
            return Removal::Gone;
        fail(m_path);
    }
    m_detached = detached;
    // Until what was taken is known to be the file read, unchanged, a
    // failure gives it its name back: it never stays under the private one.
    struct stat taken = {};
    if (!statName(m_detached, taken))
        failDetached(prefix);
    if (!sameFile(taken, m_claimed)) {
        putBack();
        return Removal::Gone;
    }
    if (::fstat(m_fd, &now) != 0)
        failDetached(prefix);
    if (!isUnchanged(now)) {
        putBack();
        return Removal::Changed;
    }
    return Removal::Done;
}

void FileClaim::failDetached(const QString& prefix)
{
    const QString reason = systemError();
    putBack();
    throw Exception(prefix + bundleText("FileRemoveError").arg(displayPath(), reason));
}

void FileClaim::putBack()
{
    const QString prefix = QStringLiteral("void FileClaim::putBack() -> ");
    // When yet another file took the name meanwhile, this one gets a numbered
    // name beside it rather than be lost.
    if (!renameUnique(m_detached, directoryOf(m_path), nameOf(m_path)).isEmpty()) {
        m_detached.clear();
        return;
    }
    throw Exception(
        prefix + bundleText("FileRequeueError").arg(displayPath(), FileHelper::displayPath(m_detached), systemError()));
}

FileClaim::Removal FileClaim::remove()
{
    const Removal removal = detach();
    if (removal != Removal::Done)
        return removal;
    if (::unlink(m_detached.constData()) != 0) {
        // Sent already: left under its hidden name, it is never sent again.
        throw Exception(QStringLiteral("FileClaim::Removal FileClaim::remove() -> ")
                        + bundleText("FileRemoveError").arg(FileHelper::displayPath(m_detached), systemError()));
    }
    m_detached.clear();
    return Removal::Done;
}

FileClaim::Removal FileClaim::moveTo(const QByteArray& dir, const QByteArray& note)
{
    const Removal removal = detach();
    if (removal != Removal::Done)
        return removal;
    try {
        m_movedTo = placeIn(dir);
    } catch (...) {
        putBack();
        throw;
    }
    // Given back to the source directory: nothing to say beside it.
    if (note.isNull())
        return Removal::Done;

    // The file has left the source directory: whatever becomes of its note,
    // it is moved.
    const QByteArray notePath = m_movedTo + ".txt";
    // As private as the message it speaks of.
    Descriptor out(
        ::open(notePath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, m_claimed.st_mode & 0666));
    if (out.get() < 0) {
        m_noteError = bundleText("NoteWriteError").arg(FileHelper::displayPath(notePath), systemError());
    } else if (!writeAll(out.get(), note.constData(), note.size()) || out.close() != 0) {
        m_noteError = bundleText("NoteWriteError").arg(FileHelper::displayPath(notePath), systemError());
        // A note cut short (a full disk) would pass for the whole account.
        ::unlink(notePath.constData());
    }
    return Removal::Done;
}

QByteArray FileClaim::placeIn(const QByteArray& dir)
{
    const QString prefix = QStringLiteral("QByteArray FileClaim::placeIn(const QByteArray&) -> ");
    // An earlier message of the same name keeps its place.
    QByteArray target = renameUnique(m_detached, dir, nameOf(m_path));
    if (!target.isEmpty()) {
        m_detached.clear();
        return target;
    }
    if (errno == EXDEV)
        return copyInto(dir);
    throw Exception(prefix
                    + bundleText("FileMoveError").arg(displayPath(), FileHelper::displayPath(dir), systemError()));
}

// The directory is on another file system: the content is copied, made
// durable, then the original deleted.
QByteArray FileClaim::copyInto(const QByteArray& dir)
{
    const QString prefix = QStringLiteral("QByteArray FileClaim::copyInto(const QByteArray&) -> ");
    const QByteArray temporary = privateName(dir, m_claimed);
    const auto fail = [&]() {
        const QString reason = systemError();
        ::unlink(temporary.constData());
        throw Exception(prefix + bundleText("FileMoveError").arg(displayPath(), FileHelper::displayPath(dir), reason));
    };
    Descriptor out(::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          m_claimed.st_mode & 07777));
    if (out.get() < 0)
        fail();
    char buffer[65536];
    for (off_t offset = 0; offset < m_read.st_size;) {
        const ssize_t count = ::pread(m_fd, buffer, sizeof buffer, offset);
        if (count < 0 && errno == EINTR)
            continue;
        if (count == 0)
            errno = EIO; // shorter than when it was read
        if (count <= 0 || !writeAll(out.get(), buffer, count))
            fail();
        offset += count;
    }
    if (::fsync(out.get()) != 0 || out.close() != 0)
        fail();
    const QByteArray target = renameUnique(temporary, dir, nameOf(m_path));
    if (target.isEmpty())
        fail();
    ::unlink(m_detached.constData());
    m_detached.clear();
    return target;
}
