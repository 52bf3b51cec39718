// The claim on a message file: lock, identity, reading, and deletion or move
// of nothing but the file that was read, unchanged.

#include "FileClaim.h"

#include <Exception.h>
#include <FileHelper.h>
#include <LanguageScope.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Byte paths throughout: QFile cannot name a file whose name is not UTF-8.
bool writeBytes(const QByteArray& path, const QByteArray& content, const char* mode = "w")
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.constData(), mode), &std::fclose);
    return file && std::fwrite(content.constData(), 1, size_t(content.size()), file.get()) == size_t(content.size());
}

QByteArray readBytes(const QByteArray& path)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.constData(), "r"), &std::fclose);
    if (!file)
        return "<missing>";
    QByteArray content;
    char buffer[4096];
    for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;)
        content.append(buffer, qsizetype(count));
    return content;
}

bool exists(const QByteArray& path)
{
    struct stat status = {};
    return ::lstat(path.constData(), &status) == 0;
}

// Every name in dir, hidden ones included, sorted.
QStringList entries(const QByteArray& dir)
{
    return QDir(QFile::decodeName(dir))
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Sets the file's modification time seconds ago.
bool age(const QByteArray& path, int seconds)
{
    const timespec when{std::time(nullptr) - seconds, 0};
    const timespec times[2] = {when, when};
    return ::utimensat(AT_FDCWD, path.constData(), times, 0) == 0;
}

const QByteArray Message = "Subject: queued\r\n\r\nbody\r\n";

// How many more stat(2) calls on a private ".quillpost-" name fail with
// ESTALE, as a network file system answers when its handle went stale.
int staleStats = 0;

} // namespace

// The link seam of this test (-Wl,--wrap=stat in tests/CMakeLists.txt): the
// claim's stat(2) calls come here.
extern "C" int __real_stat(const char* path, struct stat* status);
extern "C" int __wrap_stat(const char* path, struct stat* status)
{
    const char* slash = std::strrchr(path, '/');
    if (staleStats > 0 && slash && std::strncmp(slash + 1, ".quillpost-", 11) == 0) {
        --staleStats;
        errno = ESTALE;
        return -1;
    }
    return __real_stat(path, status);
}

namespace {

// Claims the file and reads it, as a cycle does before sending.
bool claimAndRead(FileClaim& claim, const QByteArray& expected = Message)
{
    QByteArray bytes;
    return claim.claim() == FileClaim::State::Claimed && claim.read(bytes) && bytes == expected;
}

} // namespace

class TestFileClaim : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void oneClaimAtATime();
    void missingOrOtherThanAFileIsNotClaimed();
    void failureToOpenIsAnError_data();
    void failureToOpenIsAnError();
    void readGivesTheWholeFile();
    void ageOfTheFile();
    void removeDeletesTheFileRead();
    void removeLeavesAnyOtherFile_data();
    void removeLeavesAnyOtherFile();
    void namesThatAreNotUtf8();
    void moveToWritesTheNote();
    void moveToKeepsEarlierFailures();
    void moveToAnotherFileSystem();
    void moveToAMissingDirectoryLeavesTheFile();
    void noteCutShortIsRemoved();
    void noteThatCannotBeWritten();
    void staleHandleAfterTheRename_data();
    void staleHandleAfterTheRename();

private:
    QByteArray path(const char* name) const { return m_base + '/' + name; }

    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_base;
};

void TestFileClaim::initTestCase()
{
    LanguageScope::use(QStringLiteral("en_US"));
}

void TestFileClaim::init()
{
    staleStats = 0;
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_base = QFile::encodeName(m_dir->path());
}

void TestFileClaim::oneClaimAtATime()
{
    const QByteArray file = path("a.eml");
    QVERIFY(writeBytes(file, Message));
    {
        FileClaim first(file);
        QCOMPARE(first.claim(), FileClaim::State::Claimed);
        // flock locks belong to the open file, so a second claim in the same
        // process conflicts like one from another instance.
        FileClaim second(file);
        QCOMPARE(second.claim(), FileClaim::State::Busy);
    }
    // Released with the claim (or with the process that held it).
    FileClaim third(file);
    QCOMPARE(third.claim(), FileClaim::State::Claimed);
}

void TestFileClaim::missingOrOtherThanAFileIsNotClaimed()
{
    FileClaim missing(path("missing.eml"));
    QCOMPARE(missing.claim(), FileClaim::State::Gone);

    // A FIFO under the name: neither blocks nor counts as a message.
    QVERIFY(::mkfifo(path("fifo.eml").constData(), 0600) == 0);
    FileClaim fifo(path("fifo.eml"));
    QCOMPARE(fifo.claim(), FileClaim::State::Gone);
}

void TestFileClaim::failureToOpenIsAnError_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error"); // %1: the path

    QTest::newRow("a directory") << "directory"
                                 << QStringLiteral("File [%1] is not accessible: ") + qt_error_string(EISDIR);
    // A link shares the lock of the file it names, not its name: it is
    // never followed, whether the file is listed beside it or not.
    const QString link = QStringLiteral("File [%1] is a symbolic link, which is never followed: the file it names "
                                        "goes under its own name");
    QTest::newRow("a link to a file beside it") << "link" << link;
    QTest::newRow("a link to a file elsewhere") << "link outside" << link;
    QTest::newRow("a dangling link") << "dangling link" << link;
}

void TestFileClaim::failureToOpenIsAnError()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);
    const QByteArray name = path("x.eml");
    QVERIFY(writeBytes(path("a.eml"), Message));
    QTemporaryDir elsewhere;
    QVERIFY(writeBytes(QFile::encodeName(elsewhere.filePath(QStringLiteral("b.eml"))), Message));
    if (kind == QLatin1String("directory"))
        QVERIFY(::mkdir(name.constData(), 0700) == 0);
    else if (kind == QLatin1String("link"))
        QVERIFY(::symlink("a.eml", name.constData()) == 0);
    else if (kind == QLatin1String("link outside"))
        QVERIFY(::symlink(QFile::encodeName(elsewhere.filePath(QStringLiteral("b.eml"))).constData(), name.constData())
                == 0);
    else
        QVERIFY(::symlink("gone.eml", name.constData()) == 0);
    FileClaim claim(name);
    try {
        claim.claim();
        QFAIL("no exception");
    } catch (const Exception& e) {
        QCOMPARE(e.detail(),
                 QStringLiteral("FileClaim::State FileClaim::claim() -> ") + error.arg(QFile::decodeName(name)));
    }
    // Neither the link nor its file is touched.
    QCOMPARE(readBytes(path("a.eml")), Message);
    struct stat status = {};
    QVERIFY(::lstat(name.constData(), &status) == 0);
}

void TestFileClaim::readGivesTheWholeFile()
{
    const QByteArray file = path("a.eml");
    const QByteArray large = QByteArray(3 * 65536 + 17, 'x');
    QVERIFY(writeBytes(file, large));
    FileClaim claim(file);
    QVERIFY(claimAndRead(claim, large));

    QVERIFY(writeBytes(path("empty.eml"), QByteArray()));
    FileClaim empty(path("empty.eml"));
    QVERIFY(claimAndRead(empty, QByteArray()));
}

void TestFileClaim::ageOfTheFile()
{
    const QByteArray file = path("a.eml");
    QVERIFY(writeBytes(file, Message));
    QVERIFY(age(file, 100));
    FileClaim claim(file);
    QCOMPARE(claim.claim(), FileClaim::State::Claimed);
    QVERIFY2(claim.secondsSinceModified() >= 100 && claim.secondsSinceModified() < 130,
             qPrintable(QString::number(claim.secondsSinceModified())));
}

void TestFileClaim::removeDeletesTheFileRead()
{
    const QByteArray file = path("a.eml");
    QVERIFY(writeBytes(file, Message));
    FileClaim claim(file);
    QVERIFY(claimAndRead(claim));
    QCOMPARE(claim.remove(), FileClaim::Removal::Done);
    // Nothing left, not even the private name the file passed through.
    QCOMPARE(entries(m_base), QStringList());
}

void TestFileClaim::removeLeavesAnyOtherFile_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("removal");
    QTest::addColumn<QByteArray>("left"); // content under the name afterwards

    const QByteArray newer = "Subject: newer\r\n\r\nanother message\r\n";
    // A producer still writing: the rest of the message came after the read.
    QTest::newRow("appended") << "append" << int(FileClaim::Removal::Changed) << Message + "more\r\n";
    // Rewritten in place to the same size: only the time tells.
    QTest::newRow("touched") << "touch" << int(FileClaim::Removal::Changed) << Message;
    // A producer renamed a new file onto the name during the transfer.
    QTest::newRow("replaced") << "replace" << int(FileClaim::Removal::Gone) << newer;
    QTest::newRow("deleted") << "delete" << int(FileClaim::Removal::Gone) << QByteArray("<missing>");
}

void TestFileClaim::removeLeavesAnyOtherFile()
{
    QFETCH(QString, change);
    QFETCH(int, removal);
    QFETCH(QByteArray, left);

    const QByteArray file = path("a.eml");
    QVERIFY(writeBytes(file, Message));
    QVERIFY(age(file, 60));
    FileClaim claim(file);
    QVERIFY(claimAndRead(claim));

    if (change == QLatin1String("append")) {
        QVERIFY(writeBytes(file, "more\r\n", "a"));
    } else if (change == QLatin1String("touch")) {
        QVERIFY(age(file, 30));
    } else if (change == QLatin1String("replace")) {
        QVERIFY(writeBytes(path(".incoming"), "Subject: newer\r\n\r\nanother message\r\n"));
        QVERIFY(::rename(path(".incoming").constData(), file.constData()) == 0);
    } else {
        QVERIFY(::unlink(file.constData()) == 0);
    }

    QCOMPARE(int(claim.remove()), removal);
    QCOMPARE(readBytes(file), left);
    QCOMPARE(entries(m_base), left == "<missing>" ? QStringList() : QStringList{QStringLiteral("a.eml")});
}

void TestFileClaim::namesThatAreNotUtf8()
{
    const QByteArray file = path("caf\xE9.eml");
    QVERIFY(writeBytes(file, Message));
    FileClaim claim(file);
    QCOMPARE(claim.displayPath(), QFile::decodeName(m_base) + QStringLiteral("/caf\\xe9.eml"));
    QVERIFY(claimAndRead(claim));
    QCOMPARE(claim.remove(), FileClaim::Removal::Done);
    QVERIFY(!exists(file));
}

void TestFileClaim::moveToWritesTheNote()
{
    const QByteArray failed = path("failed");
    QVERIFY(::mkdir(failed.constData(), 0700) == 0);
    const QByteArray file = path("a.eml");
    QVERIFY(writeBytes(file, Message));
    QVERIFY(::chmod(file.constData(), 0640) == 0);
    FileClaim claim(file);
    QVERIFY(claimAndRead(claim));
    QCOMPARE(claim.moveTo(failed, "the note\n"), FileClaim::Removal::Done);

    QCOMPARE(claim.movedTo(), failed + "/a.eml");
    QCOMPARE(readBytes(failed + "/a.eml"), Message);
    QCOMPARE(readBytes(failed + "/a.eml.txt"), QByteArray("the note\n"));
    struct stat note = {};
    QVERIFY(::stat((failed + "/a.eml.txt").constData(), &note) == 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    QCOMPARE(note.st_mode & 0777, 0640 & ~mask);
    QCOMPARE(entries(m_base), QStringList{QStringLiteral("failed")});
}

void TestFileClaim::moveToKeepsEarlierFailures()
{
    const QByteArray failed = path("failed");
    QVERIFY(::mkdir(failed.constData(), 0700) == 0);
    QVERIFY(writeBytes(failed + "/a.eml", "earlier"));
    QVERIFY(writeBytes(failed + "/a-2.eml", "earlier too"));
    const QByteArray file = path("a.eml");
    QVERIFY(writeBytes(file, Message));
    FileClaim claim(file);
    QVERIFY(claimAndRead(claim));
    QCOMPARE(claim.moveTo(failed, "note"), FileClaim::Removal::Done);
    QCOMPARE(claim.movedTo(), failed + "/a-3.eml");
    QCOMPARE(readBytes(failed + "/a.eml"), QByteArray("earlier"));
    QCOMPARE(readBytes(failed + "/a-2.eml"), QByteArray("earlier too"));
    QCOMPARE(readBytes(failed + "/a-3.eml"), Message);
    QCOMPARE(readBytes(failed + "/a-3.eml.txt"), QByteArray("note"));
}

void TestFileClaim::moveToAnotherFileSystem()
{
    struct stat here = {};
    struct stat shm = {};
    if (::stat(m_base.constData(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        QSKIP("no second file system at /dev/shm");
    QTemporaryDir other(QStringLiteral("/dev/shm/tst_fileclaim-XXXXXX"));
    QVERIFY(other.isValid());
    const QByteArray failed = QFile::encodeName(other.path());
    const QByteArray file = path("a.eml");
    QVERIFY(writeBytes(file, Message));
    FileClaim claim(file);
    QVERIFY(claimAndRead(claim));
    QCOMPARE(claim.moveTo(failed, "note"), FileClaim::Removal::Done);
    QCOMPARE(readBytes(failed + "/a.eml"), Message);
    QCOMPARE(entries(failed), QStringList({QStringLiteral("a.eml"), QStringLiteral("a.eml.txt")}));
    QCOMPARE(entries(m_base), QStringList());
}

void TestFileClaim::moveToAMissingDirectoryLeavesTheFile()
{
    const QByteArray file = path("a.eml");
    QVERIFY(writeBytes(file, Message));
    FileClaim claim(file);
    QVERIFY(claimAndRead(claim));
    try {
        claim.moveTo(path("missing"), "note");
        QFAIL("no exception");
    } catch (const Exception& e) {
        QVERIFY2(e.detail().endsWith(
                     QStringLiteral("Cannot move file [%1] to directory [%2]: %3")
                         .arg(QFile::decodeName(file), QFile::decodeName(path("missing")), qt_error_string(ENOENT))),
                 qPrintable(e.detail()));
    }
    // Back under its name, whole, for the next cycle.
    QCOMPARE(readBytes(file), Message);
    QCOMPARE(entries(m_base), QStringList{QStringLiteral("a.eml")});
}

void TestFileClaim::noteCutShortIsRemoved()
{
    // A directory for refused messages on a file system with room for the
    // message and part of its note.
    const QByteArray failed = path("failed");
    QVERIFY(::mkdir(failed.constData(), 0700) == 0);
    if (::mount("tmpfs", failed.constData(), "tmpfs", 0, "size=64k") != 0)
        QSKIP(qPrintable(QStringLiteral("no tmpfs to mount: ") + qt_error_string(errno)));
    const std::unique_ptr<const char, int (*)(const char*)> unmount(failed.constData(), &::umount);
    const QByteArray file = path("a.eml");
    QVERIFY(writeBytes(file, Message));
    FileClaim claim(file);
    QVERIFY(claimAndRead(claim));
    // Moved all the same: it has left the source directory.
    QCOMPARE(claim.moveTo(failed, QByteArray(256 * 1024, 'n')), FileClaim::Removal::Done);
    QCOMPARE(claim.noteError(),
             QStringLiteral("Cannot write note [%1]: %2")
                 .arg(QFile::decodeName(failed + "/a.eml.txt"), qt_error_string(ENOSPC)));
    // The message is there, refused, without a note that would say less
    // than it seems to.
    QCOMPARE(readBytes(failed + "/a.eml"), Message);
    QCOMPARE(entries(failed), QStringList{QStringLiteral("a.eml")});
    QCOMPARE(entries(m_base), QStringList{QStringLiteral("failed")});
}

// A note whose name is taken by a directory: the message is moved, and the
// claim says why its note is missing.
void TestFileClaim::noteThatCannotBeWritten()
{
    const QByteArray failed = path("failed");
    QVERIFY(::mkdir(failed.constData(), 0700) == 0);
    QVERIFY(::mkdir((failed + "/a.eml.txt").constData(), 0700) == 0);
    const QByteArray file = path("a.eml");
    QVERIFY(writeBytes(file, Message));
    FileClaim claim(file);
    QVERIFY(claimAndRead(claim));
    QCOMPARE(claim.moveTo(failed, "note"), FileClaim::Removal::Done);
    QCOMPARE(claim.movedTo(), failed + "/a.eml");
    QCOMPARE(claim.noteError(),
             QStringLiteral("Cannot write note [%1]: %2")
                 .arg(QFile::decodeName(failed + "/a.eml.txt"), qt_error_string(EISDIR)));
    QCOMPARE(readBytes(failed + "/a.eml"), Message);
    QCOMPARE(entries(m_base), QStringList{QStringLiteral("failed")});

    // With a note written, nothing to say.
    QVERIFY(writeBytes(file, Message));
    FileClaim again(file);
    QVERIFY(claimAndRead(again));
    QCOMPARE(again.moveTo(failed, "note"), FileClaim::Removal::Done);
    QCOMPARE(again.noteError(), QString());
}

void TestFileClaim::staleHandleAfterTheRename_data()
{
    QTest::addColumn<bool>("move");
    QTest::addColumn<int>("stale"); // failed checks of the private name

    // Asked again, the file system answers: the file goes where it was meant to.
    QTest::newRow("move, stale once") << true << 1;
    QTest::newRow("remove, stale once") << false << 1;
    // It never answers: the file gets its own name back.
    QTest::newRow("move, stale for good") << true << 1000;
    QTest::newRow("remove, stale for good") << false << 1000;
}

// The file is taken off its name (renamed to a private one) before it is
// moved or deleted; the check of what was taken fails when the network file
// system's handle has gone stale.
void TestFileClaim::staleHandleAfterTheRename()
{
    QFETCH(bool, move);
    QFETCH(int, stale);

    const QByteArray failed = path("failed");
    QVERIFY(::mkdir(failed.constData(), 0700) == 0);
    const QByteArray file = path("a.eml");
    QVERIFY(writeBytes(file, Message));
    FileClaim claim(file);
    QVERIFY(claimAndRead(claim));

    staleStats = stale;
    QString error;
    try {
        const FileClaim::Removal removal = move ? claim.moveTo(failed, "note") : claim.remove();
        QCOMPARE(removal, FileClaim::Removal::Done);
    } catch (const Exception& e) {
        error = e.detail();
    }
    const bool answered = staleStats == 0;
    staleStats = 0;

    const QStringList inFailed = entries(failed);
    if (answered) {
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(entries(m_base), QStringList{QStringLiteral("failed")});
        QCOMPARE(inFailed, move ? QStringList({QStringLiteral("a.eml"), QStringLiteral("a.eml.txt")}) : QStringList());
        return;
    }
    // Back under its own name, whole, for the next cycle; the error names
    // it there, not the private name it passed through.
    QVERIFY2(error.endsWith(
                 QStringLiteral("Cannot remove file [%1]: %2").arg(QFile::decodeName(file), qt_error_string(ESTALE))),
             qPrintable(error));
    QVERIFY2(!error.contains(QLatin1String(".quillpost-")), qPrintable(error));
    QCOMPARE(readBytes(file), Message);
    QCOMPARE(entries(m_base), QStringList({QStringLiteral("a.eml"), QStringLiteral("failed")}));
    QCOMPARE(inFailed, QStringList());
}

QTEST_GUILESS_MAIN(TestFileClaim)
#include "tst_fileclaim.moc"
