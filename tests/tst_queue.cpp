// The source directory as a hand-off point: several instances of the real
// program on one directory, producers writing and renaming while a cycle
// runs, a directory that goes away, names that are not UTF-8, and messages a
// real SMTP server on loopback refuses for good.

#include "LanguageScope.h"
#include "OutputCapture.h"
#include "ProgramRunner.h"
#include "ServiceDir.h"
#include "SmtpTestServer.h"

#include <FileHelper.h>
#include <FileResender.h>
#include <ResendScheduler.h>
#include <ResentConfig.h>
#include <RunningConfig.h>
#include <SmtpSession.h>
#include <TokenLogin.h>
#include <Trace.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const QString Timestamp = QStringLiteral("\\[[^\\]\\n]+\\] ");
const QStringList OnePassDeleting{QStringLiteral("-o"), QStringLiteral("1"), QStringLiteral("-d"), QStringLiteral("1")};

// A stored message whose subject carries its number.
QByteArray queuedMessage(int number, const QByteArray& body = "A message of the queue.\r\n")
{
    const QByteArray n = QByteArray::number(number).rightJustified(3, '0');
    return "From: Producer <producer@example.org>\r\n"
           "To: Desk <desk@example.org>\r\n"
           "Subject: queued message "
        + n
        + "\r\n"
          "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\n"
          "Message-ID: <queued-"
        + n
        + "@example.org>\r\n"
          "MIME-Version: 1.0\r\n"
          "Content-Type: text/plain; charset=us-ascii\r\n"
          "\r\n"
        + body;
}

QByteArray readBytes(const QByteArray& path)
{
    QFile file;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return "<missing>";
    return file.readAll();
}

bool exists(const QByteArray& path)
{
    struct stat status = {};
    return ::lstat(path.constData(), &status) == 0;
}

// The time of the first temporary refusal kept with a file; 0 without one.
qint64 firstFailure(const QByteArray& path)
{
    char value[32] = {};
    const ssize_t size = ::getxattr(path.constData(), "user.quillpost.first-failure", value, sizeof value - 1);
    return size > 0 ? QByteArray(value, size).toLongLong() : 0;
}

bool setFirstFailure(const QByteArray& path, qint64 seconds)
{
    const QByteArray value = QByteArray::number(seconds);
    return ::setxattr(path.constData(), "user.quillpost.first-failure", value.constData(), size_t(value.size()), 0)
        == 0;
}

// The numbered messages in the order they arrived.
QList<int> arrivalOrder(const QList<SmtpTestServer::Message>& messages)
{
    static const QRegularExpression subject(QStringLiteral("^Subject: queued message (\\d+)\\r?$"),
                                            QRegularExpression::MultilineOption);
    QList<int> numbers;
    for (const SmtpTestServer::Message& message : messages)
        numbers.append(subject.match(QString::fromLatin1(message.data)).captured(1).toInt());
    return numbers;
}

// How many times each numbered message arrived.
QMap<int, int> arrivals(const QList<SmtpTestServer::Message>& messages)
{
    static const QRegularExpression subject(QStringLiteral("^Subject: queued message (\\d+)\\r?$"),
                                            QRegularExpression::MultilineOption);
    QMap<int, int> counts;
    for (const SmtpTestServer::Message& message : messages)
        ++counts[subject.match(QString::fromLatin1(message.data)).captured(1).toInt()];
    return counts;
}

// The service's directories, its configuration and its numbered messages.
class Queue : public ServiceDir
{
public:
    bool addNumbered(int count) const
    {
        for (int number = 1; number <= count; ++number) {
            if (!add("queued-" + QByteArray::number(number).rightJustified(3, '0') + ".eml", queuedMessage(number)))
                return false;
        }
        return true;
    }

    // Every name in the directory, hidden ones included, sorted bytewise.
    static QList<QByteArray> entries(const QByteArray& dir)
    {
        QList<QByteArray> names;
        if (DIR* handle = ::opendir(dir.constData())) {
            while (const dirent* entry = ::readdir(handle)) {
                const QByteArray name(entry->d_name);
                if (name != "." && name != "..")
                    names.append(name);
            }
            ::closedir(handle);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Hands the whole tree to "nobody" when the test runs as root, for a
    // program run with ProgramRunner::dropRoot().
    bool giveToNobody() const
    {
        if (::geteuid() != 0)
            return true;
        for (const QString& path : {dirPath(), sourcePath(), refusedPath(), configPath()}) {
            if (::chown(QFile::encodeName(path).constData(), 65534, 65534) != 0)
                return false;
        }
        return true;
    }

    ProgramRunner::Result run(const QStringList& switches = OnePassDeleting) const
    {
        return ProgramRunner::run(switches + QStringList{configPath()}, ProgramRunner::environment(), 120000);
    }
};

} // namespace

class TestQueue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void instancesShareTheDirectory_data();
    void instancesShareTheDirectory();
    void killedInstanceLosesNothing_data();
    void killedInstanceLosesNothing();
    void stopWhileWaitingForATurn();
    void slowProducer_data();
    void slowProducer();
    void renameOntoAFileBeingSent();
    void unreadableSourceIsReported_data();
    void unreadableSourceIsReported();
    void sourceThatComesBack();
    void refusedMessages_data();
    void refusedMessages();
    void refusedForNowGoLast();
    void linkToAListedFile_data();
    void linkToAListedFile();
    void messageLifetime_data();
    void messageLifetime();
    void lifetimeThatCannotBeKept();
    void immediatePickup_data();
    void immediatePickup();
};

void TestQueue::instancesShareTheDirectory_data()
{
    QTest::addColumn<int>("instances");
    QTest::addColumn<int>("sessions"); // of each instance
    QTest::newRow("two instances") << 2 << 1;
    QTest::newRow("four instances") << 4 << 1;
    QTest::newRow("one instance, four sessions") << 1 << 4;
    QTest::newRow("two instances of three sessions") << 2 << 3;
}

void TestQueue::instancesShareTheDirectory()
{
    QFETCH(int, instances);
    QFETCH(int, sessions);
    const int count = 200;
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    Queue queue;
    QVERIFY(queue.isValid());
    QVERIFY(queue.configure(server.port(), {{QStringLiteral("smtpSessions"), sessions}}));
    QVERIFY(queue.addNumbered(count));

    QElapsedTimer elapsed;
    elapsed.start();
    std::vector<std::unique_ptr<ProgramRunner>> programs;
    for (int i = 0; i < instances; ++i) {
        programs.push_back(std::make_unique<ProgramRunner>());
        QVERIFY(programs.back()->start(OnePassDeleting + QStringList{queue.configPath()}));
    }
    QStringList shares;
    for (const auto& program : programs) {
        const ProgramRunner::Result result = program->finish(180000);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.err, QString());
        shares.append(QString::number(result.out.count(QStringLiteral("Subject: queued message"))));
    }

    const QMap<int, int> received = arrivals(server.messages());
    QCOMPARE(received.size(), count);
    for (auto it = received.constBegin(); it != received.constEnd(); ++it)
        QVERIFY2(it.value() == 1,
                 qPrintable(QStringLiteral("message %1 arrived %2 times").arg(it.key()).arg(it.value())));
    QCOMPARE(Queue::entries(queue.source()), QList<QByteArray>());
    // Each session over a connection of its own, at once.
    QCOMPARE(server.connectionCount(), instances * sessions);
    qInfo("%d instances of %d session(s), %d messages: each received once, sent %s, %lld ms", instances, sessions,
          count, qPrintable(shares.join(QLatin1Char('+'))), elapsed.elapsed());
}

void TestQueue::killedInstanceLosesNothing_data()
{
    QTest::addColumn<int>("sessions"); // of each instance
    QTest::newRow("one session each") << 1;
    QTest::newRow("three sessions each") << 3;
}

void TestQueue::killedInstanceLosesNothing()
{
    QFETCH(int, sessions);
    const int count = 200;
    SmtpTestServer::Options options;
    // A cycle long enough to be cut in the middle.
    options.steps = QStringList{QStringLiteral("DOT: after 0.01 s: 250 OK")};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    Queue queue;
    QVERIFY(queue.isValid());
    QVERIFY(queue.configure(server.port(), {{QStringLiteral("smtpSessions"), sessions}}));
    QVERIFY(queue.addNumbered(count));

    std::vector<std::unique_ptr<ProgramRunner>> programs;
    for (int i = 0; i < 3; ++i) {
        programs.push_back(std::make_unique<ProgramRunner>());
        QVERIFY(programs.back()->start(OnePassDeleting + QStringList{queue.configPath()}));
    }
    QVERIFY(server.waitForMessages(40, 120000));
    QVERIFY(programs.front()->sendSignal(SIGKILL));
    const ProgramRunner::Result killed = programs.front()->finish();
    QCOMPARE(killed.exitStatus, QProcess::CrashExit);
    for (size_t i = 1; i < programs.size(); ++i) {
        const ProgramRunner::Result result = programs[i]->finish(180000);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.err, QString());
    }
    const int beforeRestart = int(server.messages().size());
    // What the killed instance held is free again: a restart sends it.
    const ProgramRunner::Result restart = queue.run();
    QCOMPARE(restart.exitCode, 0);
    QCOMPARE(restart.err, QString());

    const QMap<int, int> received = arrivals(server.messages());
    QCOMPARE(received.size(), count);
    int duplicates = 0;
    for (int times : received)
        duplicates += times - 1;
    // At most the message in flight in each session of the killed instance:
    // accepted by the server, not yet deleted.
    QVERIFY2(duplicates <= sessions, qPrintable(QString::number(duplicates)));
    // Nothing left to send; a hidden private name could only hold a message
    // already sent (the kill fell between its rename and its deletion).
    for (const QByteArray& name : Queue::entries(queue.source()))
        QVERIFY2(name.startsWith(".quillpost-"), name.constData());
    qInfo("3 instances of %d session(s), one killed after %d of %d messages: %d before the restart, %d by the "
          "restart, %d sent twice",
          sessions, 40, count, beforeRestart, int(server.messages().size()) - beforeRestart, duplicates);
}

// A message that waits for its turn is not sent once a stop is asked for:
// the program ends at once, its file left for the next pass.
void TestQueue::stopWhileWaitingForATurn()
{
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    Queue queue;
    QVERIFY(queue.isValid());
    QVERIFY(queue.configure(server.port(), {{QStringLiteral("maxMessagesPerMinute"), 1}}));
    QVERIFY(queue.addNumbered(3));
    ProgramRunner program;
    QVERIFY(program.start(OnePassDeleting + QStringList{queue.configPath()}));
    QVERIFY(server.waitForMessages(1));
    // The next message is read and waits a minute for its turn.
    QTest::qWait(500);
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(program.sendSignal(SIGTERM));
    const ProgramRunner::Result result = program.finish();
    QVERIFY(result.finished);
    QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());
    QVERIFY2(
        result.out.contains(QStringLiteral("] Stop requested: sending stopped, 2 file(s) left for the next pass\n")),
        qPrintable(result.out));
    QVERIFY2(result.out.contains(QStringLiteral("] End of cycle in "))
                 && result.out.contains(QStringLiteral(" s: 3 file(s) found, 1 sent, 0 kept after a failure, 0 skipped "
                                                       "(held by another instance or still being written), 2 left "
                                                       "for the next cycle\n")),
             qPrintable(result.out));
    QCOMPARE(server.messages().size(), 1);
    QCOMPARE(Queue::entries(queue.source()).size(), 2);
}

void TestQueue::slowProducer_data()
{
    QTest::addColumn<bool>("contract"); // the producer writes under a hidden name, then renames
    QTest::addColumn<int>("minFileAge");
    // The producer breaks the contract; files must have rested 3 s.
    QTest::newRow("written in place, minimum age") << false << 3;
    QTest::newRow("written hidden, then renamed") << true << 0;
}

void TestQueue::slowProducer()
{
    QFETCH(bool, contract);
    QFETCH(int, minFileAge);
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    Queue queue;
    QVERIFY(queue.isValid());
    QVERIFY(queue.configure(server.port(), {{QStringLiteral("minFileAge"), minFileAge}}));

    // About 1 MB, written in 60 pieces 50 ms apart.
    QByteArray body;
    const int lines = 16000;
    for (int i = 0; i < lines; ++i)
        body +=
            "line " + QByteArray::number(i).rightJustified(6, '0') + " of the slowly written message, ASCII only\r\n";
    body += "END OF THE SLOW MESSAGE\r\n";
    const QByteArray whole = queuedMessage(1, body);
    const QByteArray target = queue.source("slow.eml");
    const QByteArray written = contract ? queue.source(".slow.eml.part") : target;
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::thread producer([&] {
        const int fd = ::open(written.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const qsizetype piece = whole.size() / 60 + 1;
        for (qsizetype offset = 0; fd >= 0 && offset < whole.size(); offset += piece) {
            const size_t size = size_t(qMin(piece, whole.size() - offset));
            if (::write(fd, whole.constData() + offset, size) != qint64(size))
                failed = true;
            ::usleep(50000);
        }
        failed = failed || fd < 0 || ::close(fd) != 0
            || (contract && ::rename(written.constData(), target.constData()) != 0);
        done = true;
    });

    // One pass after the other while the producer writes, until the file is gone.
    QDeadlineTimer deadline(90000);
    int passes = 0;
    while (!deadline.hasExpired() && !(done && !exists(target))) {
        const ProgramRunner::Result result = queue.run();
        QCOMPARE(result.exitCode, 0);
        ++passes;
    }
    producer.join();
    QVERIFY(!failed);
    QVERIFY(!exists(target));
    const QList<SmtpTestServer::Message> messages = server.messages();
    // Never half a message, and the file was deleted once its whole content
    // was accepted.
    QCOMPARE(messages.size(), 1);
    QVERIFY(messages.first().data.contains("END OF THE SLOW MESSAGE"));
    QCOMPARE(messages.first().data.count(" of the slowly written message, ASCII only\r\n"), lines);
    qInfo("%d passes while the producer wrote", passes);
}

void TestQueue::renameOntoAFileBeingSent()
{
    SmtpTestServer::Options options;
    // The whole message is in; the reply waits.
    options.steps = QStringList{QStringLiteral("DOT: after 2 s: 250 OK")};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    Queue queue;
    QVERIFY(queue.isValid());
    QVERIFY(queue.configure(server.port()));
    QVERIFY(queue.add("a.eml", queuedMessage(1)));

    ProgramRunner program;
    QVERIFY(program.start(OnePassDeleting + QStringList{queue.configPath()}));
    // The subject is traced once the file was read, before the transfer.
    QVERIFY2(program.waitForOutput(QStringLiteral("Subject: queued message 001")), qPrintable(program.out()));
    QVERIFY(queue.add("a.eml", queuedMessage(2)));
    const ProgramRunner::Result result = program.finish(60000);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());
    QCOMPARE(arrivals(server.messages()), (QMap<int, int>{{1, 1}}));
    // The new file was not the one sent: it stays, and goes next time.
    QCOMPARE(readBytes(queue.source("a.eml")), queuedMessage(2));
    QCOMPARE(Queue::entries(queue.source()), QList<QByteArray>{"a.eml"});

    QCOMPARE(queue.run().exitCode, 0);
    QCOMPARE(arrivals(server.messages()), (QMap<int, int>{{1, 1}, {2, 1}}));
    QCOMPARE(Queue::entries(queue.source()), QList<QByteArray>());
}

void TestQueue::unreadableSourceIsReported_data()
{
    QTest::addColumn<QString>("change"); // made after the program loaded its configuration
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing source") << "remove" << qt_error_string(ENOENT);
    QTest::newRow("unreadable source") << "lock" << qt_error_string(EACCES);
    QTest::newRow("unreadable subdirectory") << "lock sub" << qt_error_string(EACCES);
}

void TestQueue::unreadableSourceIsReported()
{
    QFETCH(QString, change);
    QFETCH(QString, reason);
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    Queue queue;
    QVERIFY(queue.isValid());
    const bool sub = change == QLatin1String("lock sub");
    QVERIFY(queue.configure(server.port(), {{QStringLiteral("recursive"), sub}}));
    // Beside an unreadable subdirectory, a message that still goes.
    QVERIFY(!sub || queue.addNumbered(1));
    QVERIFY(queue.giveToNobody());
    const QByteArray unreadable = sub ? queue.source("sub") : queue.source();

    // Root reads every directory: the program runs as nobody.
    ProgramRunner program;
    program.dropRoot();
    if (sub) {
        // A subdirectory is not checked at load: the pass sees it as it is.
        QVERIFY(::mkdir(unreadable.constData(), 0) == 0);
        QVERIFY(program.start(OnePassDeleting + QStringList{queue.configPath()}));
    } else {
        // The directory must be there at load: it goes once the report is
        // out, before the first pass a second later. Should the test be late,
        // the next pass, a minute later, says the same.
        QVERIFY(program.start({queue.configPath()}));
        QVERIFY2(program.waitForOutput(QStringLiteral("Type of communication tracing")), qPrintable(program.out()));
        if (change == QLatin1String("remove"))
            QVERIFY(::rename(unreadable.constData(), (unreadable + ".gone").constData()) == 0);
        else
            QVERIFY(::chmod(unreadable.constData(), 0) == 0);
        QVERIFY2(program.waitForError(QStringLiteral("\n"), 75000), qPrintable(program.out()));
        QVERIFY(program.sendSignal(SIGTERM));
    }
    const ProgramRunner::Result result = program.finish(60000);
    ::chmod(unreadable.constData(), 0700);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    const QRegularExpression line(QStringLiteral("^(%1Cannot read directory \\[%2\\]: %3\\n)+$")
                                      .arg(Timestamp, QRegularExpression::escape(QFile::decodeName(unreadable)),
                                           QRegularExpression::escape(reason)));
    QVERIFY2(line.match(result.err).hasMatch(), qPrintable(result.err));
    QCOMPARE(server.messages().size(), sub ? 1 : 0);
}

// The cycles in this process, run one after the other: a program's second
// cycle comes a minute after its first.
void TestQueue::sourceThatComesBack()
{
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    Queue queue;
    QVERIFY(queue.isValid());
    QVERIFY(queue.configure(server.port(), {{QStringLiteral("delete"), true}}));
    QVERIFY(queue.addNumbered(1));
    const LanguageScope english(QStringLiteral("en_US"));
    RunningConfig config(ResentConfig::load(queue.configPath()));
    Trace trace{QLocale(QLocale::English)};
    ResendScheduler scheduler(config, trace);

    const QByteArray source = queue.source();
    QVERIFY(::rename(source.constData(), (source + ".away").constData()) == 0);
    const QRegularExpression said(QStringLiteral("^%1Cannot read directory \\[%2\\]: %3\\n$")
                                      .arg(Timestamp, QRegularExpression::escape(queue.sourcePath()),
                                           QRegularExpression::escape(qt_error_string(ENOENT))));
    for (int cycle = 1; cycle <= 2; ++cycle) {
        OutputCapture output(stdout);
        OutputCapture errors(stderr);
        scheduler.runCycle();
        output.finish();
        const QString error = QString::fromUtf8(errors.finish());
        QVERIFY2(said.match(error).hasMatch(), qPrintable(error));
    }
    QVERIFY(::rename((source + ".away").constData(), source.constData()) == 0);
    OutputCapture output(stdout);
    OutputCapture errors(stderr);
    scheduler.runCycle();
    output.finish();
    QCOMPARE(errors.finish(), QByteArray());
    QCOMPARE(arrivals(server.messages()), (QMap<int, int>{{1, 1}}));
    QCOMPARE(Queue::entries(source), QList<QByteArray>());
}

void TestQueue::refusedMessages_data()
{
    QTest::addColumn<QString>("refusal"); // empty: nothing listens
    QTest::addColumn<bool>("failedDir");  // the key is set
    QTest::addColumn<bool>("moved");

    const QString permanent = QStringLiteral("550 5.7.1 Content rejected by policy");
    QTest::newRow("550 at the final dot") << permanent << true << true;
    QTest::newRow("550 at the final dot, no directory for it") << permanent << false << false;
    QTest::newRow("451 at the final dot") << QStringLiteral("451 4.3.0 Try again later") << true << false;
    QTest::newRow("nothing listening") << QString() << true << false;
}

void TestQueue::refusedMessages()
{
    QFETCH(QString, refusal);
    QFETCH(bool, failedDir);
    QFETCH(bool, moved);

    SmtpTestServer::Options options;
    options.steps = QStringList{QStringLiteral("DOT holding REFUSE-ME: ") + refusal};
    SmtpTestServer server(options);
    quint16 port = SmtpTestServer::closedPort();
    if (!refusal.isEmpty()) {
        QVERIFY2(server.start(), qPrintable(server.error()));
        port = server.port();
    }
    Queue queue;
    QVERIFY(queue.isValid());
    QJsonObject settings;
    if (failedDir)
        settings.insert(QStringLiteral("failedDir"), queue.refusedPath());
    QVERIFY(queue.configure(port, settings));
    // Latin-1 names, which are not UTF-8, go like the others.
    const QList<QByteArray> good{"good.eml", "caf\xE9.eml"};
    const QList<QByteArray> bad{"bad.eml", QByteArray("r\xE9") + "fus\xE9.eml"};
    for (int i = 0; i < 2; ++i) {
        QVERIFY(queue.add(good.at(i), queuedMessage(i + 1)));
        QVERIFY(queue.add(bad.at(i), queuedMessage(i + 11, "REFUSE-ME\r\n")));
    }

    // A single pass says by its exit code that messages were not accepted.
    const ProgramRunner::Result first = queue.run();
    QCOMPARE(first.exitCode, 4);
    const ProgramRunner::Result second = queue.run();
    QCOMPARE(second.exitCode, moved ? 0 : 4);
    // Nothing listening: the first file ends the session, the others wait.
    const QString counts = refusal.isEmpty() ? QStringLiteral("4 file(s) found, 0 sent, 1 kept after a failure, 0 "
                                                              "skipped (held by another instance or still being "
                                                              "written), 3 left")
                                             : QStringLiteral("4 file(s) found, 2 sent, 2 kept after a failure, 0 "
                                                              "skipped (held by another instance or still being "
                                                              "written), 0 left");
    QVERIFY2(first.out.contains(counts), qPrintable(first.out));

    if (refusal.isEmpty()) {
        QCOMPARE(Queue::entries(queue.source()), (QList<QByteArray>{bad.at(0), good.at(1), good.at(0), bad.at(1)}));
        QCOMPARE(Queue::entries(queue.refused()), QList<QByteArray>());
        return;
    }
    QCOMPARE(arrivals(server.messages()), (QMap<int, int>{{1, 1}, {2, 1}}));
    for (int i = 0; i < 2; ++i) {
        const QByteArray name = bad.at(i);
        const QByteArray content = queuedMessage(i + 11, "REFUSE-ME\r\n");
        if (!moved) {
            // Tried again at every pass.
            QCOMPARE(readBytes(queue.source(name)), content);
            continue;
        }
        QVERIFY(!exists(queue.source(name)));
        QCOMPARE(readBytes(queue.refused(name)), content);
        // Names shown escaped where they are not UTF-8.
        const QString from = FileHelper::displayPath(queue.source(name));
        const QString to = FileHelper::displayPath(queue.refused(name));
        const QRegularExpression said(
            QStringLiteral("%1Message of file \\[%2\\] refused: moved to \\[%3\\]\\n")
                .arg(Timestamp, QRegularExpression::escape(from), QRegularExpression::escape(to)));
        QVERIFY2(said.match(first.err).hasMatch(), qPrintable(first.err));
        const QString note = QString::fromUtf8(readBytes(queue.refused(name + ".txt")));
        const QRegularExpression expected(
            QStringLiteral("^File: %1\\nDate: [^\\n]+\\nReply: %2\\nMail-From: <quillpost@example.org>\\n"
                           "Rcpt-To: <records@example.net>\\n$")
                .arg(QRegularExpression::escape(from), QRegularExpression::escape(refusal)));
        QVERIFY2(expected.match(note).hasMatch(), qPrintable(note));
    }
    if (moved) {
        // Not tried again.
        QCOMPARE(second.err, QString());
        QCOMPARE(Queue::entries(queue.source()), QList<QByteArray>());
    } else {
        QVERIFY(!first.err.isEmpty());
        QVERIFY(!second.err.isEmpty());
        QCOMPARE(Queue::entries(queue.refused()), QList<QByteArray>());
    }
}

// Three messages refused for now in a row stop the cycle; the next one
// takes the files it did not try first, then those refused.
void TestQueue::refusedForNowGoLast()
{
    SmtpTestServer::Options options;
    const QString later = QStringLiteral("451 4.3.0 Try again later");
    options.steps = QStringList{QStringLiteral("DOT #1: ") + later, QStringLiteral("DOT #2: ") + later,
                                QStringLiteral("DOT #3: ") + later};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    Queue queue;
    QVERIFY(queue.isValid());
    QVERIFY(queue.configure(server.port(), {{QStringLiteral("delete"), true}}));
    QVERIFY(queue.addNumbered(5));
    const LanguageScope english(QStringLiteral("en_US"));
    RunningConfig config(ResentConfig::load(queue.configPath()));
    Trace trace{QLocale(QLocale::English)};
    ResendScheduler scheduler(config, trace);

    QByteArray errors;
    {
        OutputCapture output(stdout);
        OutputCapture error(stderr);
        scheduler.runCycle();
        output.finish();
        errors = error.finish();
    }
    QVERIFY2(errors.contains("] SMTP server limiting the pace (3 temporary refusals in a row, the last: 451 4.3.0 "
                             "Try again later): sending stopped, 5 file(s) wait for the next cycle\n"),
             errors.constData());
    QCOMPARE(arrivalOrder(server.messages()), QList<int>());
    {
        OutputCapture output(stdout);
        OutputCapture error(stderr);
        scheduler.runCycle();
        output.finish();
        QCOMPARE(error.finish(), QByteArray());
    }
    QCOMPARE(arrivalOrder(server.messages()), (QList<int>{4, 5, 1, 2, 3}));
    QCOMPARE(Queue::entries(queue.source()), QList<QByteArray>());
}

void TestQueue::linkToAListedFile_data()
{
    QTest::addColumn<bool>("outside"); // the link names a file outside the source directory
    QTest::addColumn<int>("sessions");
    QTest::newRow("to a listed file") << false << 1;
    QTest::newRow("to a listed file, three sessions") << false << 3;
    QTest::newRow("to a file elsewhere") << true << 1;
}

// A symbolic link among the messages, listed before the file it names: the
// message goes once, under the file's own name; the link is never followed,
// and says so at each pass where it is listed.
void TestQueue::linkToAListedFile()
{
    QFETCH(bool, outside);
    QFETCH(int, sessions);
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    Queue queue;
    QVERIFY(queue.isValid());
    QVERIFY(queue.configure(server.port(), {{QStringLiteral("smtpSessions"), sessions}}));
    QVERIFY(queue.addNumbered(3));
    const QByteArray elsewhere = QFile::encodeName(queue.path(QStringLiteral("elsewhere.eml")));
    QVERIFY(Queue::writeFile(elsewhere, queuedMessage(9)));
    const QByteArray link = queue.source("queued-000-link.eml");
    QVERIFY(::symlink(outside ? elsewhere.constData() : "queued-002.eml", link.constData()) == 0);

    const QString said = QStringLiteral("] void EmailResender::onTimeout() -> File [%1]: FileClaim::State "
                                        "FileClaim::claim() -> File [%1] is a symbolic link, which is never "
                                        "followed: the file it names goes under its own name\n")
                             .arg(FileHelper::displayPath(link));
    for (int pass = 1; pass <= 2; ++pass) {
        const ProgramRunner::Result result = queue.run();
        // Once its file is sent and deleted, a dangling link is not listed.
        const bool listed = pass == 1 || outside;
        QCOMPARE(result.exitCode, listed ? 4 : 0);
        QCOMPARE(result.err.count(QLatin1Char('\n')), listed ? 1 : 0);
        QVERIFY2(!listed || result.err.contains(said), qPrintable(result.err));
        QCOMPARE(arrivals(server.messages()), (QMap<int, int>{{1, 1}, {2, 1}, {3, 1}}));
        QCOMPARE(Queue::entries(queue.source()), QList<QByteArray>{"queued-000-link.eml"});
        QCOMPARE(readBytes(elsewhere), queuedMessage(9));
    }
}

void TestQueue::messageLifetime_data()
{
    QTest::addColumn<QString>("reply");  // to the end of the data: a reply, "drop", or empty (accepted)
    QTest::addColumn<int>("refusedAgo"); // hours since the file's first temporary refusal; -1: none yet
    QTest::addColumn<bool>("failedDir");
    QTest::addColumn<QString>("fate");

    // The lifetime is 2 hours.
    const QString later = QStringLiteral("451 4.3.0 Try again later");
    QTest::newRow("a first refusal for now starts the lifetime") << later << -1 << true << "marked";
    QTest::newRow("refused for now within its lifetime") << later << 1 << true << "kept";
    QTest::newRow("refused for now at the end of its lifetime: moved") << later << 2 << true << "moved";
    QTest::newRow("past its lifetime: moved with its note") << later << 3 << true << "moved";
    QTest::newRow("past its lifetime, no directory for it: it stays") << later << 3 << false << "expired";
    // The clock was set back: the mark is damaged, and starts again now.
    QTest::newRow("a mark in the future is replaced") << later << -5 << true << "marked";
    QTest::newRow("accepted at last: the lifetime ends") << QString() << 3 << true << "sent";
    QTest::newRow("refused for good: moved without its mark")
        << QStringLiteral("550 5.7.1 Content rejected by policy") << 1 << true << "refused";
    // A failure of the session says nothing of the message.
    QTest::newRow("a dropped connection starts nothing") << QStringLiteral("drop") << -1 << true << "unmarked";
    QTest::newRow("a dropped connection ends nothing") << QStringLiteral("drop") << 3 << true << "kept";
}

// One file through the session's resender, whose clock is the test's: the
// lifetime mark kept with the file, the note and the lines.
void TestQueue::messageLifetime()
{
    QFETCH(QString, reply);
    QFETCH(int, refusedAgo);
    QFETCH(bool, failedDir);
    QFETCH(QString, fate);

    SmtpTestServer::Options options;
    if (!reply.isEmpty())
        options.steps = QStringList{QStringLiteral("DOT: ") + reply};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    Queue queue;
    QVERIFY(queue.isValid());
    // Deletion off: a message accepted stays, to be looked at.
    QJsonObject settings{{QStringLiteral("maxRetryHours"), 2}, {QStringLiteral("delete"), false}};
    if (failedDir)
        settings.insert(QStringLiteral("failedDir"), queue.refusedPath());
    QVERIFY(queue.configure(server.port(), settings));
    const QByteArray name = "old.eml";
    const QByteArray content = queuedMessage(1);
    QVERIFY(queue.add(name, content));
    qint64 now = 1'800'000'000;
    const qint64 refusedAt = now - qint64(refusedAgo) * 3600;
    if (refusedAgo != -1)
        QVERIFY(setFirstFailure(queue.source(name), refusedAt));

    const LanguageScope english(QStringLiteral("en_US"));
    const std::unique_ptr<const ResentConfig> config = ResentConfig::load(queue.configPath());
    SmtpSession session;
    TokenLogin login(nullptr, config->smtpSettings());
    login.open(session);
    Trace trace{QLocale(QLocale::English)};
    FileResender resender(session, login, *config, trace, [now] { return now; });
    const auto resend = [&] {
        OutputCapture output(stdout);
        OutputCapture errors(stderr);
        const FileResender::Result result = resender.resendFile(queue.source(name));
        output.finish();
        return std::make_pair(result, QString::fromUtf8(errors.finish()));
    };
    const auto [result, err] = resend();
    QCOMPARE(result.outcome, fate == QLatin1String("sent") ? FileResender::Outcome::Sent : FileResender::Outcome::Kept);
    const QString shown = FileHelper::displayPath(queue.source(name));
    const QString expiredLine =
        QStringLiteral("] Message of file [%1] refused for now for more than 2 hour(s)").arg(shown);

    if (fate == QLatin1String("moved") || fate == QLatin1String("refused")) {
        QVERIFY(result.moved);
        QCOMPARE(result.reason, FileResender::Reason::Refused);
        QCOMPARE(result.expired, fate == QLatin1String("moved"));
        QVERIFY(!exists(queue.source(name)));
        QCOMPARE(readBytes(queue.refused(name)), content);
        // Moved back into the source, it starts afresh.
        QCOMPARE(firstFailure(queue.refused(name)), 0);
        const QString note = QString::fromUtf8(readBytes(queue.refused(name + ".txt")));
        QString lifetime;
        if (fate == QLatin1String("moved")) {
            lifetime = QStringLiteral("First-Attempt: ([^\\n]+)\\nLast-Attempt: ([^\\n]+)\\nExpired: 2 hour\\(s\\)\\n");
            QVERIFY2(
                err.contains(
                    expiredLine
                    + QStringLiteral(": given up, moved to [%1]\n").arg(FileHelper::displayPath(queue.refused(name)))),
                qPrintable(err));
        }
        const QRegularExpression expected(
            QStringLiteral("^File: %1\\nDate: ([^\\n]+)\\nReply: %2\\n%3Mail-From: <quillpost@example.org>\\n"
                           "Rcpt-To: <records@example.net>\\n$")
                .arg(QRegularExpression::escape(shown), QRegularExpression::escape(reply), lifetime));
        const QRegularExpressionMatch match = expected.match(note);
        QVERIFY2(match.hasMatch(), qPrintable(note));
        // Every time in the note is the resender's clock.
        QCOMPARE(QDateTime::fromString(match.captured(1), Qt::RFC2822Date).toSecsSinceEpoch(), now);
        if (fate == QLatin1String("moved")) {
            QCOMPARE(QDateTime::fromString(match.captured(2), Qt::RFC2822Date).toSecsSinceEpoch(), refusedAt);
            QCOMPARE(QDateTime::fromString(match.captured(3), Qt::RFC2822Date).toSecsSinceEpoch(), now);
        }
        return;
    }
    QVERIFY(!result.moved);
    QCOMPARE(readBytes(queue.source(name)), content);
    const qint64 mark = firstFailure(queue.source(name));
    if (fate == QLatin1String("marked"))
        QCOMPARE(mark, now);
    else if (fate == QLatin1String("kept") || fate == QLatin1String("expired"))
        QCOMPARE(mark, refusedAt);
    else
        QCOMPARE(mark, 0);
    QCOMPARE(result.refusedForNow, reply.startsWith(QLatin1String("451")));
    QCOMPARE(err.count(expiredLine), fate == QLatin1String("expired") ? 1 : 0);
    if (fate == QLatin1String("expired")) {
        QVERIFY(result.expired);
        // Tried at every pass, with one line each time.
        const auto [again, againErr] = resend();
        QCOMPARE(againErr.count(expiredLine + QStringLiteral(", since ")), 1);
        QVERIFY(exists(queue.source(name)));
    }
}

// A file system that cannot keep the time of the first failure (here, a
// file the service may not write): the messages are kept and tried again,
// as without a lifetime, and one line says so.
void TestQueue::lifetimeThatCannotBeKept()
{
    SmtpTestServer::Options options;
    options.steps = QStringList{QStringLiteral("DOT: 451 4.3.0 Try again later")};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    Queue queue;
    QVERIFY(queue.isValid());
    QVERIFY(queue.configure(server.port(), {{QStringLiteral("maxRetryHours"), 2}}));
    QVERIFY(queue.addNumbered(2));
    QVERIFY(queue.giveToNobody());
    for (const QByteArray& name : Queue::entries(queue.source())) {
        const QByteArray path = queue.source(name);
        QVERIFY(::chmod(path.constData(), 0444) == 0);
        if (::geteuid() == 0)
            QVERIFY(::chown(path.constData(), 65534, 65534) == 0);
    }
    ProgramRunner program;
    program.dropRoot();
    QVERIFY(program.start(OnePassDeleting + QStringList{queue.configPath()}));
    const ProgramRunner::Result result = program.finish();
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 4);
    QCOMPARE(result.err.count(QStringLiteral("] Cannot keep the time of the first failure with file [")), 1);
    QVERIFY2(result.err.contains(QStringLiteral(" (%1): on its file system, messages refused for now are kept and "
                                                "tried again without a lifetime\n")
                                     .arg(qt_error_string(EACCES))),
             qPrintable(result.err));
    QCOMPARE(Queue::entries(queue.source()).size(), 2);
}

void TestQueue::immediatePickup_data()
{
    QTest::addColumn<QString>("arrival");
    QTest::addColumn<bool>("pickedUp"); // received within seconds, the timer being an hour
    QTest::newRow("renamed into the source") << "rename" << true;
    QTest::newRow("renamed into a new subdirectory") << "subdirectory" << true;
    QTest::newRow("a directory of files moved in") << "tree" << true;
    QTest::newRow("renamed in while a cycle sends") << "during" << true;
    // Too young for the cycle that it starts: taken once old enough.
    QTest::newRow("written in place, minimum age") << "young" << true;
    QTest::newRow("beside a file the server refuses") << "refused" << true;
    // A server that limits the pace gets the usual wait, whatever comes.
    QTest::newRow("after a cycle the server throttled") << "throttled" << false;
    QTest::newRow("turned on by a reload") << "reload" << true;
    QTest::newRow("off by default") << "off" << false;
}

void TestQueue::immediatePickup()
{
    QFETCH(QString, arrival);
    QFETCH(bool, pickedUp);
    SmtpTestServer::Options options;
    options.steps = QStringList{QStringLiteral("DOT holding REFUSE-ME: 554 5.6.0 Message refused"),
                                QStringLiteral("DOT holding THROTTLE-ME: 451 4.7.0 Rate limit exceeded")};
    if (arrival == QLatin1String("during"))
        options.steps << QStringLiteral("DOT #1: after 3 s: 250 OK");
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    Queue queue;
    QVERIFY(queue.isValid());
    QJsonObject settings{{QStringLiteral("waitingTime"), 60},
                         {QStringLiteral("delete"), true},
                         {QStringLiteral("recursive"), true},
                         {QStringLiteral("immediatePickup"), arrival != QLatin1String("off")}};
    if (arrival == QLatin1String("reload"))
        settings.remove(QStringLiteral("immediatePickup"));
    if (arrival == QLatin1String("young"))
        settings.insert(QStringLiteral("minFileAge"), 3);
    QVERIFY(queue.configure(server.port(), settings));
    if (arrival == QLatin1String("during"))
        QVERIFY(queue.add("first.eml", queuedMessage(1)));
    if (arrival == QLatin1String("refused"))
        QVERIFY(queue.add("refused.eml", queuedMessage(1, "REFUSE-ME\r\n")));
    if (arrival == QLatin1String("throttled"))
        QVERIFY(queue.add("throttled.eml", queuedMessage(1, "THROTTLE-ME\r\n")));

    ProgramRunner program;
    QVERIFY(program.start({queue.configPath()}));
    const QString cycleEnd = QStringLiteral("] End of cycle in ");
    if (arrival == QLatin1String("during")) {
        // Listed already, the first file is being sent.
        QVERIFY2(program.waitForOutput(QStringLiteral("Subject: queued message 001")), qPrintable(program.out()));
    } else {
        QVERIFY2(program.waitForOutput(cycleEnd), qPrintable(program.out()));
    }
    if (arrival == QLatin1String("reload")) {
        settings.insert(QStringLiteral("immediatePickup"), true);
        QVERIFY(queue.configure(server.port(), settings));
        QVERIFY(program.sendSignal(SIGHUP));
        const QString label = QStringLiteral("Immediate pickup of new EML files");
        QVERIFY2(program.waitForOutput(label + QLatin1Char(' ') + QString(80 - label.size() - 1, QLatin1Char('.'))
                                       + QStringLiteral(" Yes\n")),
                 qPrintable(program.out()));
    }

    QElapsedTimer elapsed;
    elapsed.start();
    if (arrival == QLatin1String("subdirectory")) {
        QVERIFY(::mkdir(queue.source("new").constData(), 0755) == 0);
        QVERIFY(ServiceDir::writeFile(queue.source("new/.2.eml.part"), queuedMessage(2)));
        QVERIFY(::rename(queue.source("new/.2.eml.part").constData(), queue.source("new/2.eml").constData()) == 0);
    } else if (arrival == QLatin1String("tree")) {
        // Made outside, then moved in whole: its files were never seen coming.
        const QByteArray outside = queue.refused("batch");
        QVERIFY(::mkdir(outside.constData(), 0755) == 0);
        QVERIFY(::mkdir((outside + "/inner").constData(), 0755) == 0);
        QVERIFY(ServiceDir::writeFile(outside + "/inner/2.eml", queuedMessage(2)));
        QVERIFY(::rename(outside.constData(), queue.source("batch").constData()) == 0);
    } else if (arrival == QLatin1String("young")) {
        QVERIFY(ServiceDir::writeFile(queue.source("2.eml"), queuedMessage(2)));
    } else {
        QVERIFY(queue.add("2.eml", queuedMessage(2)));
    }
    // Message 2 arrives within the time, or not at all.
    QDeadlineTimer deadline(pickedUp ? 20000 : 5000);
    while (arrivals(server.messages()).value(2) == 0 && !deadline.hasExpired())
        QTest::qWait(50);
    if (pickedUp) {
        QCOMPARE(arrivals(server.messages()).value(2), 1);
        // A second for the events to settle, the rest for a loaded machine.
        QVERIFY2(elapsed.elapsed() < 15000, qPrintable(QString::number(elapsed.elapsed())));
    } else {
        QCOMPARE(arrivals(server.messages()).value(2), 0);
    }
    // Files that leave, or that stay refused, start nothing more.
    QTest::qWait(3000);
    QVERIFY(program.sendSignal(SIGTERM));
    const ProgramRunner::Result result = program.finish();
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    if (arrival == QLatin1String("throttled"))
        QVERIFY2(result.err.contains(QStringLiteral("] SMTP server limiting the pace (451 4.7.0 Rate limit exceeded)")),
                 qPrintable(result.err));
    const qsizetype cycles = result.out.count(cycleEnd);
    if (arrival == QLatin1String("young"))
        // One more when the file was still too young (on a loaded machine the
        // pickup may come late enough to take it).
        QVERIFY2(cycles == 2 || cycles == 3, qPrintable(QString::number(cycles)));
    else
        QCOMPARE(cycles, pickedUp ? 2 : 1);
    QCOMPARE(arrivals(server.messages()).value(2), pickedUp ? 1 : 0);
    if (arrival == QLatin1String("refused"))
        QVERIFY(exists(queue.source("refused.eml")));
}

QTEST_GUILESS_MAIN(TestQueue)
#include "tst_queue.moc"
