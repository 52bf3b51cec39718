// The queue in the administrator's hands, through the real program: what
// --queue lists of the waiting and given-up messages (as text and as JSON),
// changing nothing, and what --retry puts back into the source directory.

#include "ProgramRunner.h"
#include "ServiceDir.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const QByteArray Message = "From: Producer <producer@example.org>\r\nTo: Desk <desk@example.org>\r\n"
                           "Subject: Queued\r\n\r\nBody.\r\n";
const char* const FirstFailure = "user.quillpost.first-failure";

// Lists every entry, hidden ones included and sorted by name, without "." and "..". Because hidden
// names are listed, a temporary file left behind by the program makes the before and after
// comparisons fail.
QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Returns the value of the first-failure attribute, or an empty array when getxattr fails, as it
// does when the file has none. An empty result therefore means "no attribute".
QByteArray attribute(const QByteArray& path)
{
    char value[64] = {};
    const ssize_t size = ::getxattr(path.constData(), FirstFailure, value, sizeof value);
    // getxattr returns the number of bytes it copied, and the value has no terminating NUL, so the
    // byte count alone bounds the array.
    return size < 0 ? QByteArray() : QByteArray(value, size);
}

// Every program run in this file uses the default environment and a limit of 60000 ms.
ProgramRunner::Result run(const QStringList& arguments)
{
    return ProgramRunner::run(arguments, ProgramRunner::environment(), 60000);
}

} // namespace

class TestQueueCommands : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void listing();
    void retry_data();
    void retry();
    void retryAcrossFileSystems();
};

// Waiting (one refused for now, one held by an instance now) and given up
// (with the note the service wrote): every fact on its line and in the JSON
// document, and nothing changed.
void TestQueueCommands::listing()
{
    // With "recursive" set, the file in "sub" is expected among the waiting ones, so the listing
    // covers subdirectories.
    ServiceDir service(QJsonObject{{QStringLiteral("recursive"), true}});
    QVERIFY(service.isValid());
    // The directory for refused messages is created before the configuration names it as
    // "failedDir".
    QVERIFY(QDir().mkpath(service.refusedPath()));
    QVERIFY(service.configure(25, QJsonObject{{QStringLiteral("failedDir"), service.refusedPath()}}));
    QVERIFY(service.add("plain.eml", Message));
    QVERIFY(service.add("deferred.eml", Message));
    QVERIFY(QDir().mkpath(service.sourcePath() + QStringLiteral("/sub")));
    // add() is not used here because this file lives in a subdirectory of the source directory.
    QVERIFY(ServiceDir::writeFile(service.source("sub/held.eml"), Message));
    // The length 10 is the number of characters in the value, without a NUL. That way attribute()
    // reads back exactly these bytes at the end of the test.
    QVERIFY(::setxattr(service.source("deferred.eml").constData(), FirstFailure, "1765000000", 10, 0) == 0);
    QVERIFY(ServiceDir::writeFile(service.refused("given-up.eml"), Message));
    // The note has two Reply lines. The text listing joins them with a space and the JSON keeps
    // them apart with a newline. Its Date line becomes the "given up" time.
    QVERIFY(ServiceDir::writeFile(service.refused("given-up.eml.txt"),
                                  "File: x\nDate: Thu, 17 Dec 2026 10:00:00 +0000\nReply: 550 5.7.1 Refused\n"
                                  "Reply: 550 5.7.1 for policy reasons\n"));
    // The claim of an instance at work.
    const int held = ::open(service.source("sub/held.eml").constData(), O_RDONLY | O_CLOEXEC);
    // O_CLOEXEC keeps the program run below from inheriting the descriptor. The lock therefore
    // belongs to the test alone, as it would to another instance.
    QVERIFY(held >= 0);
    // The deleter closes the descriptor, which also drops the flock, at every exit from the test,
    // including an early return from a failed QVERIFY.
    const std::unique_ptr<int, void (*)(int*)> closing(new int(held), [](int* fd) {
        ::close(*fd);
        delete fd;
    });
    QVERIFY(::flock(held, LOCK_EX) == 0);
    // Snapshots of both directories, compared after the two runs to show that --queue moved, made
    // and removed nothing.
    const QStringList sourceBefore = entries(service.sourcePath());
    const QStringList failedBefore = entries(service.refusedPath());

    const ProgramRunner::Result text = run({QStringLiteral("--queue"), service.configPath()});
    QVERIFY2(text.exitCode == 0 && text.err.isEmpty(), qPrintable(text.err));
    const QString source = service.sourcePath();
    QVERIFY2(text.out.startsWith(QStringLiteral("Waiting in [%1]:\n").arg(source)), qPrintable(text.out));
    const QStringList lines = text.out.split(QLatin1Char('\n'));
    // Matches only a line that starts with two spaces, then the path, then a space. The trailing
    // space keeps one path from matching a longer one that begins with it. When no line matches,
    // it returns an empty string, so the comparison that uses it fails.
    const auto lineOf = [&lines](const QString& path) {
        for (const QString& line : lines) {
            if (line.startsWith(QLatin1String("  ") + path + QLatin1Char(' ')))
                return line;
        }
        return QString();
    };
    const QString size = QString::number(Message.size());
    // section(", ", 0, 0) keeps only the text before the first ", ", that is the path and the
    // size. This drops the age, which depends on when the files were written.
    QCOMPARE(lineOf(source + QStringLiteral("/plain.eml")).section(QLatin1String(", "), 0, 0),
             QStringLiteral("  %1/plain.eml  %2 octets").arg(source, size));
    // Only the end of the line is checked, because the age before "ago" depends on the clock. The
    // time shown is the attribute's value, written as a UTC time.
    QVERIFY2(lineOf(source + QStringLiteral("/deferred.eml"))
                 .endsWith(QLatin1String(" ago, refused for now since 2025-12-06T05:46:40Z")),
             qPrintable(text.out));
    QVERIFY2(lineOf(source + QStringLiteral("/sub/held.eml")).endsWith(QLatin1String(" ago, held by an instance now")),
             qPrintable(text.out));
    // The given-up line is compared whole. Its date comes from the note's Date line, and its reply
    // lines are joined by single spaces.
    QCOMPARE(lineOf(service.refusedPath() + QStringLiteral("/given-up.eml")),
             QStringLiteral("  %1/given-up.eml  %2 octets, given up Thu, 17 Dec 2026 10:00:00 +0000: 550 5.7.1 "
                            "Refused 550 5.7.1 for policy reasons")
                 .arg(service.refusedPath(), size));
    // The held file and the deferred file both count as waiting. With a message of N octets, the
    // summary reads 3N octets waiting and N octets given up.
    QVERIFY2(text.out.endsWith(QStringLiteral("3 file(s) waiting (%1 octets), 1 given up (%2 octets)\n")
                                   .arg(3 * Message.size())
                                   .arg(Message.size())),
             qPrintable(text.out));

    const ProgramRunner::Result json = run({QStringLiteral("--queue"), QStringLiteral("--json"), service.configPath()});
    QVERIFY2(json.exitCode == 0 && json.err.isEmpty(), qPrintable(json.err));
    QJsonParseError error;
    // object() gives an empty object when parsing fails, so the parse error is checked before the
    // document is used.
    const QJsonObject document = QJsonDocument::fromJson(json.out.toUtf8(), &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString() + json.out));
    // Keyed by path so that the order of the "waiting" array does not matter.
    QMap<QString, QJsonObject> waiting;
    for (const QJsonValue& value : document.value(QStringLiteral("waiting")).toArray())
        waiting.insert(value.toObject().value(QStringLiteral("path")).toString(), value.toObject());
    QCOMPARE(waiting.size(), 3);
    const QJsonObject deferred = waiting.value(source + QStringLiteral("/deferred.eml"));
    QCOMPARE(deferred.value(QStringLiteral("size")).toInteger(), Message.size());
    QCOMPARE(deferred.value(QStringLiteral("firstFailure")).toString(), QStringLiteral("2025-12-06T05:46:40Z"));
    // Only the file under flock is reported as claimed.
    QCOMPARE(deferred.value(QStringLiteral("claimed")), QJsonValue(false));
    // The modification time is expected in UTC, marked by the trailing "Z".
    QVERIFY(deferred.value(QStringLiteral("modified")).toString().endsWith(QLatin1Char('Z')));
    // plain.eml must carry "firstFailure" as JSON null. A missing key would give an undefined
    // value, which does not compare equal to QJsonValue().
    QCOMPARE(waiting.value(source + QStringLiteral("/plain.eml")).value(QStringLiteral("firstFailure")), QJsonValue());
    QCOMPARE(waiting.value(source + QStringLiteral("/sub/held.eml")).value(QStringLiteral("claimed")),
             QJsonValue(true));
    const QJsonArray failed = document.value(QStringLiteral("failed")).toArray();
    QCOMPARE(failed.size(), 1);
    // Unlike the text line, the JSON keeps the note's reply lines apart, joined by a newline.
    QCOMPARE(failed.first().toObject().value(QStringLiteral("reply")).toString(),
             QStringLiteral("550 5.7.1 Refused\n550 5.7.1 for policy reasons"));
    QCOMPARE(failed.first().toObject().value(QStringLiteral("date")).toString(),
             QStringLiteral("Thu, 17 Dec 2026 10:00:00 +0000"));
    QCOMPARE(document.value(QStringLiteral("totals")).toObject().value(QStringLiteral("waiting")).toInt(), 3);

    // Read only.
    QCOMPARE(entries(service.sourcePath()), sourceBefore);
    QCOMPARE(entries(service.refusedPath()), failedBefore);
    // The listing reads the attribute but leaves it in place.
    QCOMPARE(attribute(service.source("deferred.eml")), QByteArray("1765000000"));
}

void TestQueueCommands::retry_data()
{
    QTest::addColumn<QStringList>("named");  // after the configuration file
    QTest::addColumn<QStringList>("source"); // then in the source directory
    QTest::addColumn<QStringList>("failed"); // and in the directory for refused messages
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");

    // What the directory for refused messages holds when nothing is put back: both messages and
    // both notes.
    const QStringList bothNotes{QStringLiteral("a.eml"), QStringLiteral("a.eml.txt"), QStringLiteral("b.eml"),
                                QStringLiteral("b.eml.txt")};
    // a.eml is already taken in the source directory, so the given-up a.eml comes back as a-2.eml.
    // b.eml and its note stay where they are.
    QTest::newRow("one by its name") << QStringList{QStringLiteral("a.eml")}
                                     << QStringList{QStringLiteral("a-2.eml"), QStringLiteral("a.eml")}
                                     << QStringList{QStringLiteral("b.eml"), QStringLiteral("b.eml.txt")} << 0
                                     << QString();
    // With no names given, every given-up message goes back: a as a-2.eml and b under its own
    // name. Both notes are removed.
    QTest::newRow("all of them") << QStringList()
                                 << QStringList{QStringLiteral("a-2.eml"), QStringLiteral("a.eml"),
                                                QStringLiteral("b.eml")}
                                 << QStringList() << 0 << QString();
    // An unknown name fails with exit code 1, but the name after it is still put back.
    QTest::newRow("one missing, the other done")
        << QStringList{QStringLiteral("missing.eml"), QStringLiteral("b.eml")}
        << QStringList{QStringLiteral("a.eml"), QStringLiteral("b.eml")}
        << QStringList{QStringLiteral("a.eml"), QStringLiteral("a.eml.txt")} << 1
        << QStringLiteral("Not put back: [missing.eml] is not a message file of the directory for refused messages");
    // "SOURCE" becomes the absolute path of the source directory. A path outside the directory for
    // refused messages is refused and nothing moves.
    QTest::newRow("a file outside the directory")
        << QStringList{QStringLiteral("SOURCE/a.eml")} << QStringList{QStringLiteral("a.eml")} << bothNotes << 1
        << QStringLiteral("is not a message file of the directory for refused messages");
}

// Given-up messages back where a producer would put them: a name taken in
// the source directory gets a numbered one, the note and the start of the
// lifetime go.
void TestQueueCommands::retry()
{
    QFETCH(QStringList, named);
    QFETCH(QStringList, source);
    QFETCH(QStringList, failed);
    QFETCH(int, exitCode);
    QFETCH(QString, error);

    // No options here, unlike the listing test, so only the top of the source directory is in
    // play.
    ServiceDir service;
    QVERIFY(service.isValid());
    QVERIFY(QDir().mkpath(service.refusedPath()));
    QVERIFY(service.configure(25, QJsonObject{{QStringLiteral("failedDir"), service.refusedPath()}}));
    // A new message took the name of a given-up one meanwhile.
    QVERIFY(service.add("a.eml", "From: x@example.org\r\n\r\nnewer\r\n"));
    for (const QByteArray& name : {QByteArrayLiteral("a.eml"), QByteArrayLiteral("b.eml")}) {
        QVERIFY(ServiceDir::writeFile(service.refused(name), Message));
        QVERIFY(ServiceDir::writeFile(service.refused(name + ".txt"), "Reply: 550 5.7.1 Refused\n"));
        // Each given-up message carries a first failure, which a put-back copy must no longer
        // have.
        QVERIFY(::setxattr(service.refused(name).constData(), FirstFailure, "1765000000", 10, 0) == 0);
    }
    QStringList arguments{QStringLiteral("--retry"), service.configPath()};
    for (const QString& name : named)
        arguments.append(QString(name).replace(QLatin1String("SOURCE"), service.sourcePath()));

    const ProgramRunner::Result result = run(arguments);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.err));
    // An empty expected error means stderr must be empty. Otherwise it only has to contain the
    // expected text.
    QVERIFY2(error.isEmpty() ? result.err.isEmpty() : result.err.contains(error), qPrintable(result.err));
    QCOMPARE(entries(service.sourcePath()), source);
    QCOMPARE(entries(service.refusedPath()), failed);
    // Every file in the source directory ends up without the attribute. This covers the put-back
    // ones and the newer a.eml, which never had it.
    for (const QString& name : source) {
        const QByteArray path = service.source(QFile::encodeName(name));
        QCOMPARE(attribute(path), QByteArray());
        if (name != QLatin1String("a.eml")) {
            QFile file(QFile::decodeName(path));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), Message);
        }
    }
}

// The directory for refused messages on a file system of its own: the
// message is copied under a hidden name, then renamed, so that a cycle
// never lists half of it.
void TestQueueCommands::retryAcrossFileSystems()
{
    ServiceDir service;
    QVERIFY(service.isValid());
    QVERIFY(QDir().mkpath(service.refusedPath()));
    const QByteArray mountPoint = QFile::encodeName(service.refusedPath());
    // Mounting needs privileges. Without them the test is skipped rather than failed.
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=1m") != 0)
        QSKIP(qPrintable(QStringLiteral("no tmpfs to mount: ") + qt_error_string(errno)));
    // Unmounts at every exit from the test. mountPoint is declared first, so it outlives this
    // guard and its pointer stays valid while umount runs.
    const std::unique_ptr<const char, int (*)(const char*)> unmount(mountPoint.constData(), &::umount);
    QVERIFY(service.configure(25, QJsonObject{{QStringLiteral("failedDir"), service.refusedPath()}}));
    QVERIFY(ServiceDir::writeFile(service.refused("a.eml"), Message));
    QVERIFY(ServiceDir::writeFile(service.refused("a.eml.txt"), "Reply: 550 5.7.1 Refused\n"));

    const ProgramRunner::Result result =
        run({QStringLiteral("--retry"), service.configPath(), QStringLiteral("a.eml")});
    QVERIFY2(result.exitCode == 0 && result.err.isEmpty(), qPrintable(result.err));
    // One line on stdout names the old path and the new one.
    QCOMPARE(result.out,
             QStringLiteral("Put back: [%1/a.eml] as [%2/a.eml]\n").arg(service.refusedPath(), service.sourcePath()));
    // Hidden names are listed here, so a leftover copy under a hidden name would make this
    // comparison fail.
    QCOMPARE(entries(service.sourcePath()), QStringList{QStringLiteral("a.eml")});
    // Both the message and its note leave the directory for refused messages.
    QCOMPARE(entries(service.refusedPath()), QStringList());
    QFile file(QFile::decodeName(service.source("a.eml")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), Message);
}

QTEST_GUILESS_MAIN(TestQueueCommands)
#include "tst_queuecommands.moc"
