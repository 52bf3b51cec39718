#include "ProgramRunner.h"
#include "ServiceDir.h"
#include "SmtpTestServer.h"
#include "TestCertificates.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QTest>

#include <algorithm>
#include <csignal>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

const QString Records = QStringLiteral("records@example.net");
const QString Copies = QStringLiteral("copies@example.net");
const QString Hidden = QStringLiteral("hidden@example.net");
const QString Password = QStringLiteral("Right-Passw0rd");

// A run of the program in one pass against a server on 127.0.0.1: a source
// directory of numbered messages ("Message <n>", files <nn>.eml), deleted once
// sent, and a configuration file.
class FaultRun : public ServiceDir
{
public:
    explicit FaultRun(int messages)
        : ServiceDir({{QStringLiteral("delete"), true},
                      {QStringLiteral("oneShot"), true},
                      {QStringLiteral("smtpStallTimeout"), 2}})
    {
        for (int number = 1; number <= messages; ++number) {
            QFile file(messagePath(number));
            if (file.open(QIODevice::WriteOnly))
                file.write(message(number));
        }
    }

    // Listed in the order of their numbers.
    QString messagePath(int number) const
    {
        return path(QStringLiteral("source/%1.eml").arg(number, 2, 10, QLatin1Char('0')));
    }

    // The numbers of the messages still in the source directory.
    QList<int> left(int messages) const
    {
        QList<int> numbers;
        for (int number = 1; number <= messages; ++number) {
            if (QFile::exists(messagePath(number)))
                numbers.append(number);
        }
        return numbers;
    }

    static QByteArray message(int number)
    {
        return QStringLiteral("From: Origin <origin@example.com>\r\nTo: Team <team@example.com>\r\n"
                              "Subject: Message %1\r\nMessage-ID: <message-%1@example.com>\r\n"
                              "Date: Mon, 02 Mar 2026 10:00:00 +0100\r\n\r\nBody of message %1.\r\n")
            .arg(number)
            .toUtf8();
    }
};

// The numbers of the messages the server accepted, in order; false when one
// of them is not whole.
bool receivedNumbers(const SmtpTestServer& server, QList<int>& numbers)
{
    static const QRegularExpression subject(QStringLiteral("\r\nSubject: Message (\\d+)\r\n"));
    for (const SmtpTestServer::Message& received : server.messages()) {
        const QRegularExpressionMatch match = subject.match(QString::fromUtf8(received.data));
        if (!match.hasMatch())
            return false;
        const int number = match.captured(1).toInt();
        if (!received.data.endsWith(QStringLiteral("Body of message %1.\r\n").arg(number).toUtf8()))
            return false;
        numbers.append(number);
    }
    return true;
}

// The program in its timed loop against a server that answers each end of
// message data after a delay, so that a cycle is slow.
class SlowCycle
{
public:
    SlowCycle(int messages, const QString& delay)
        : server(options(delay))
        , run(messages)
    {
    }

    // True once the program is sending message number inFlight; changes are
    // those of the configuration.
    bool startUntil(int inFlight, QJsonObject changes = {})
    {
        changes.insert(QStringLiteral("oneShot"), false);
        return server.start() && run.configure(server.port(), changes) && program.start({run.configPath()})
            && program.waitForOutput(QStringLiteral("Subject: Message %1\n").arg(inFlight), 60000);
    }

    SmtpTestServer server;
    FaultRun run;
    ProgramRunner program;

private:
    static SmtpTestServer::Options options(const QString& delay)
    {
        SmtpTestServer::Options options;
        options.steps = {QStringLiteral("DOT: after %1 s: 250 2.0.0 Ok: queued").arg(delay)};
        return options;
    }
};

// "[timestamp] " at the start of a line.
const QString Stamp = QStringLiteral("\\[[^\\]\\n]+\\] ");

// The line that ends a cycle, for these counts.
QRegularExpression summary(int found, int sent, int kept, int skipped, int left)
{
    return QRegularExpression(
        QStringLiteral("^%1End of cycle in \\d+\\.\\d s: %2 file\\(s\\) found, %3 sent, %4 kept after a "
                       "failure, %5 skipped \\(held by another instance or still being written\\), "
                       "%6 left for the next cycle$")
            .arg(Stamp)
            .arg(found)
            .arg(sent)
            .arg(kept)
            .arg(skipped)
            .arg(left),
        QRegularExpression::MultilineOption);
}

// A message whose data takes minutes to a server that reads 200 bytes a
// second: long lines before the body that receivedNumbers checks.
QByteArray longMessage(int number)
{
    QByteArray message = FaultRun::message(number);
    const QByteArray filler = QByteArray(70, 'x') + "\r\n";
    message.insert(message.indexOf("\r\n\r\n") + 4, filler.repeated(300));
    return message;
}

// Waits until a line of the scripted server's session log matches.
bool waitForSessionLine(const SmtpTestServer& server, const QRegularExpression& line, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QStringList lines = server.sessionLog();
        if (std::any_of(lines.cbegin(), lines.cend(),
                        [&line](const QString& text) { return line.match(text).hasMatch(); }))
            return true;
        QTest::qSleep(20);
    }
    return false;
}

struct FileState {
    QByteArray content;
    qint64 modified = 0;   // nanoseconds
    bool lifetime = false; // has the attribute that starts a message's lifetime
};

FileState fileState(const QString& path)
{
    FileState state;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        state.content = file.readAll();
    struct stat status = {};
    const QByteArray name = QFile::encodeName(path);
    if (::stat(name.constData(), &status) == 0)
        state.modified = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    char value[32];
    state.lifetime = ::getxattr(name.constData(), "user.quillpost.first-failure", value, sizeof value) >= 0;
    return state;
}

} // namespace

// The program against a server that refuses, stalls, drops the connection or
// answers late, at each stage of the dialogue: what is sent (never twice,
// never in part), what stays, what is said, the exit code and the time taken.
class TestFaultMatrix : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void onePassUnderFaults_data();
    void onePassUnderFaults();
    void refusalAfterTheDataIsThatMessages_data();
    void refusalAfterTheDataIsThatMessages();
    void throttlingStopsTheCycle_data();
    void throttlingStopsTheCycle();
    void sessionFailureAgreesWithTheSummary_data();
    void sessionFailureAgreesWithTheSummary();
    void vanishedFileIsNotCounted();
    void strictEhloCheckPasses_data();
    void strictEhloCheckPasses();
    void stopDuringASlowCycle();
    void stopInEachPhase_data();
    void stopInEachPhase();
    void reloadAbandonsTheDataInFlight();
    void reloadDuringACycleWaitsForTheMessage_data();
    void reloadDuringACycleWaitsForTheMessage();

private:
    TestCertificates m_certificates;
};

void TestFaultMatrix::initTestCase()
{
    QVERIFY2(m_certificates.generate(), qPrintable(m_certificates.error()));
}

void TestFaultMatrix::onePassUnderFaults_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("serverMode"); // "none": nothing listens
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<QList<int>>("left");     // files still in the source
    QTest::addColumn<QList<int>>("received"); // messages the server accepted, in order
    QTest::addColumn<int>("failedFile");      // the file of the error line; 0: no error
    QTest::addColumn<QString>("errorText");   // in the error line: the reply code and text, or libcurl's account
    QTest::addColumn<QString>("stopped");     // why sending stopped for the pass: "session", "throttled", or empty
    QTest::addColumn<int>("connections");     // -1: not counted
    QTest::addColumn<int>("maxSeconds");

    const QList<int> all{1, 2, 3};
    const QList<int> none;
    const QJsonObject noChange;
    const QJsonObject twoRecipients{{QStringLiteral("resentTo"), Records + QStringLiteral(", ") + Copies}};

    // Session failures: sending stops at the first file, every file stays.
    // A 421 is the server limiting the pace (or closing down): it stops
    // sending the same way, said as such.
    QTest::newRow("connection refused") << QStringList() << "none" << noChange << all << none << 1
                                        << "libcurl : (7)  -> Failed to connect"
                                        << "session" << -1 << 20;
    QTest::newRow("no greeting") << QStringList{QStringLiteral("GREETING: silent")} << "clear" << noChange << all
                                 << none << 1 << "libcurl : (28)  -> No greeting from the server within 2 seconds"
                                 << "session" << 1 << 20;
    QTest::newRow("421 at the greeting") << QStringList{QStringLiteral("GREETING: 421 4.3.2 Service shutting down")}
                                         << "clear" << noChange << all << none << 1
                                         << "server reply: 421 4.3.2 Service shutting down"
                                         << "throttled" << 1 << 20;
    QTest::newRow("dropped in the data") << QStringList{QStringLiteral("BODY #1: drop")} << "clear" << noChange << all
                                         << none << 1 << "libcurl : ("
                                         << "session" << 1 << 20;
    QTest::newRow("no reply to MAIL") << QStringList{QStringLiteral("MAIL #2: silent")} << "clear" << noChange
                                      << QList<int>{2, 3} << QList<int>{1} << 2
                                      << "libcurl : (28)  -> No reply to MAIL within 2 seconds"
                                      << "session" << 1 << 20;
    QTest::newRow("STARTTLS refused") << QStringList{QStringLiteral(
        "STARTTLS: 454 4.7.0 TLS not available due to local problem")}
                                      << "starttls"
                                      << QJsonObject{{QStringLiteral("smtpTransport"), QStringLiteral("start_tls")}}
                                      << all << none << 1
                                      << "server reply: 454 4.7.0 TLS not available due to local problem"
                                      << "session" << 1 << 20;
    QTest::newRow("wrong password") << QStringList() << "clear"
                                    << QJsonObject{{QStringLiteral("smtpUser"), QStringLiteral("quillpost")},
                                                   {QStringLiteral("smtpPassword"), QStringLiteral("CWr0ng-Passw0rd")},
                                                   {QStringLiteral("smtpAuthentication"), QStringLiteral("plain")}}
                                    << all << none << 1 << "server reply: 535 5.7.8 Error: authentication failed"
                                    << "session" << 1 << 20;

    // Refusals of one message: that file stays, the others go, each on a
    // fresh connection after the refusal.
    QTest::newRow("451 at MAIL") << QStringList{QStringLiteral("MAIL #1: 451 4.3.0 Try again later")} << "clear"
                                 << noChange << QList<int>{1} << QList<int>{2, 3} << 1
                                 << "server reply: 451 4.3.0 Try again later" << QString() << 2 << 20;
    QTest::newRow("553 at MAIL") << QStringList{QStringLiteral("MAIL #2: 553 5.7.1 Sender address rejected")} << "clear"
                                 << noChange << QList<int>{2} << QList<int>{1, 3} << 2
                                 << "server reply: 553 5.7.1 Sender address rejected" << QString() << 2 << 20;
    QTest::newRow("450 at one RCPT") << QStringList{QStringLiteral(
        "RCPT #2: 450 4.2.0 <copies@example.net>: Recipient address rejected")}
                                     << "clear" << twoRecipients << QList<int>{1} << QList<int>{2, 3} << 1
                                     << "server reply: 450 4.2.0 <copies@example.net>: Recipient address rejected"
                                     << QString() << 2 << 20;
    QTest::newRow("550 at one RCPT") << QStringList{QStringLiteral(
        "RCPT #4: 550 5.1.1 <copies@example.net>: Recipient address rejected")}
                                     << "clear" << twoRecipients << QList<int>{2} << QList<int>{1, 3} << 2
                                     << "server reply: 550 5.1.1 <copies@example.net>: Recipient address rejected"
                                     << QString() << 2 << 20;
    QTest::newRow("451 at DATA") << QStringList{QStringLiteral("DATA #3: 451 4.3.0 Local error")} << "clear" << noChange
                                 << QList<int>{3} << QList<int>{1, 2} << 3 << "server reply: 451 4.3.0 Local error"
                                 << QString() << 1 << 20;
    QTest::newRow("554 at DATA") << QStringList{QStringLiteral("DATA #1: 554 5.5.1 No valid recipients")} << "clear"
                                 << noChange << QList<int>{1} << QList<int>{2, 3} << 1
                                 << "server reply: 554 5.5.1 No valid recipients" << QString() << 2 << 20;
    QTest::newRow("452 at the final dot")
        << QStringList{QStringLiteral("DOT #2: 452 4.3.1 Insufficient system storage")} << "clear" << noChange
        << QList<int>{2} << QList<int>{1, 3} << 2 << "server reply: 452 4.3.1 Insufficient system storage" << QString()
        << 2 << 20;
    QTest::newRow("554 at the final dot, two lines")
        << QStringList{QStringLiteral("DOT #1: 554-5.7.1 Message refused|554 5.7.1 Spam score too high")} << "clear"
        << noChange << QList<int>{1} << QList<int>{2, 3} << 1
        << "server reply: 554 5.7.1 Message refused 5.7.1 Spam score too high" << QString() << 2 << 20;

    // The same over TLS, either way.
    QTest::newRow("451 at one RCPT over STARTTLS")
        << QStringList{QStringLiteral("RCPT #1: 451 4.3.0 <records@example.net>: Temporary lookup failure")}
        << "starttls"
        << QJsonObject{{QStringLiteral("smtpTransport"), QStringLiteral("start_tls")},
                       {QStringLiteral("CACertFile"), m_certificates.caFile()}}
        << QList<int>{1} << QList<int>{2, 3} << 1
        << "server reply: 451 4.3.0 <records@example.net>: Temporary lookup failure" << QString() << 2 << 20;
    QTest::newRow("421 at MAIL over implicit TLS")
        << QStringList{QStringLiteral("MAIL #2: 421 4.3.2 Service shutting down")} << "implicit"
        << QJsonObject{{QStringLiteral("smtpTransport"), QStringLiteral("submission")},
                       {QStringLiteral("CACertFile"), m_certificates.caFile()}}
        << QList<int>{2, 3} << QList<int>{1} << 2 << "server reply: 421 4.3.2 Service shutting down"
        << "throttled" << 1 << 20;

    // A reply to the final dot that comes after the stall limit is waited
    // for (RFC 5321 section 4.5.3.2.6): the message counts as sent, once.
    QTest::newRow("late reply to the final dot")
        << QStringList{QStringLiteral("DOT #1: after 4 s: 250 2.0.0 Ok: queued late")} << "clear" << noChange << none
        << all << 0 << QString() << QString() << 1 << 25;
}

void TestFaultMatrix::onePassUnderFaults()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, serverMode);
    QFETCH(QJsonObject, changes);
    QFETCH(QList<int>, left);
    QFETCH(QList<int>, received);
    QFETCH(int, failedFile);
    QFETCH(QString, errorText);
    QFETCH(QString, stopped);
    QFETCH(int, connections);
    QFETCH(int, maxSeconds);

    SmtpTestServer::Options options;
    options.steps = steps;
    options.mode = serverMode;
    options.certFile = m_certificates.serverCert();
    options.keyFile = m_certificates.serverKey();
    options.auth = QStringLiteral("quillpost:") + Password;
    if (!changes.contains(QStringLiteral("smtpUser")))
        options.auth.clear();
    options.scripted = true;
    SmtpTestServer server(options);
    quint16 port = SmtpTestServer::closedPort();
    if (serverMode != QLatin1String("none")) {
        QVERIFY2(server.start(), qPrintable(server.error()));
        port = server.port();
    }
    FaultRun run(3);
    QVERIFY(run.configure(port, changes));

    QElapsedTimer elapsed;
    elapsed.start();
    const ProgramRunner::Result result =
        ProgramRunner::run({run.configPath()}, ProgramRunner::environment(), maxSeconds * 1000 + 30000);
    QVERIFY(result.finished);
    QVERIFY2(elapsed.elapsed() < maxSeconds * 1000, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.exitCode, left.isEmpty() ? 0 : 4);

    QCOMPARE(run.left(3), left);
    QList<int> numbers;
    QVERIFY2(receivedNumbers(server, numbers), "a message arrived in part");
    QCOMPARE(numbers, received);
    if (connections >= 0)
        QCOMPARE(server.connectionCount(), connections);
    if (changes.contains(QStringLiteral("smtpPassword")))
        QCOMPARE(server.commandCount(QStringLiteral("AUTH")), 1);

    // Every line of standard error is a timestamped trace: one for the file
    // that failed, one more when sending stopped.
    const QStringList errors = result.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(errors.size(), (failedFile ? 1 : 0) + (stopped.isEmpty() ? 0 : 1));
    if (failedFile) {
        const QRegularExpression line(QStringLiteral("^%1void EmailResender::onTimeout\\(\\) -> File \\[%2\\]: .*%3")
                                          .arg(Stamp, QRegularExpression::escape(run.messagePath(failedFile)),
                                               QRegularExpression::escape(errorText)));
        QVERIFY2(line.match(errors.first()).hasMatch(), qPrintable(result.err));
    }
    // The summary counts each of the three files once: sent, kept after
    // its failure, or left untried when the session failed; the line that
    // says sending stopped agrees with it.
    const int kept = failedFile ? 1 : 0;
    if (!stopped.isEmpty()) {
        const QString text = stopped == QLatin1String("session")
            ? QStringLiteral("SMTP session failed \\(.+\\): sending stopped, %1 file\\(s\\) kept after a failure, "
                             "%2 left for the next cycle")
                  .arg(kept)
                  .arg(left.size() - kept)
            : QStringLiteral("SMTP server limiting the pace \\(.+\\): sending stopped, %1 file\\(s\\) wait for the "
                             "next cycle")
                  .arg(left.size());
        const QRegularExpression line(QLatin1Char('^') + Stamp + text + QLatin1Char('$'));
        QVERIFY2(line.match(errors.last()).hasMatch(), qPrintable(result.err));
    }
    QVERIFY(!result.out.contains(Password) && !result.err.contains(Password));

    QVERIFY2(summary(3, 3 - int(left.size()), kept, 0, int(left.size()) - kept).match(result.out).hasMatch(),
             qPrintable(result.out));
}

void TestFaultMatrix::refusalAfterTheDataIsThatMessages_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<int>>("left"); // the messages refused, which stay

    // A content filter's code after the data speaks of that message: the
    // others go in the same pass.
    QTest::newRow("451 4.7.1 to the third of five")
        << QStringList{QStringLiteral("DOT holding message 3.: 451 4.7.1 Content scan deferred, try later")}
        << QList<int>{3};
    QTest::newRow("451 4.7.1 to the first of five")
        << QStringList{QStringLiteral("DOT holding message 1.: 451 4.7.1 Content scan deferred, try later")}
        << QList<int>{1};
    QTest::newRow("451 4.3.2 to the fifth of five")
        << QStringList{QStringLiteral("DOT holding message 5.: 451 4.3.2 Queue full")} << QList<int>{5};
    // Two in a row are not yet a run.
    QTest::newRow("451 4.7.1 to two in a row")
        << QStringList{QStringLiteral("DOT holding message 2.: 451 4.7.1 Content scan deferred"),
                       QStringLiteral("DOT holding message 3.: 451 4.7.1 Content scan deferred")}
        << QList<int>{2, 3};
    QTest::newRow("554 5.7.1 to the second of five")
        << QStringList{QStringLiteral("DOT holding message 2.: 554 5.7.1 Spam detected")} << QList<int>{2};
}

// One message refused after its data, among five: the four others are sent
// in the same pass, it stays, and the pass ends with 4.
void TestFaultMatrix::refusalAfterTheDataIsThatMessages()
{
    QFETCH(QStringList, steps);
    QFETCH(QList<int>, left);

    SmtpTestServer::Options options;
    options.steps = steps;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    const int messages = 5;
    FaultRun run(messages);
    QVERIFY(run.configure(server.port()));

    const ProgramRunner::Result result = ProgramRunner::run({run.configPath()});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 4);
    QCOMPARE(run.left(messages), left);
    QList<int> numbers;
    QVERIFY2(receivedNumbers(server, numbers), "a message arrived in part");
    QList<int> sent;
    for (int number = 1; number <= messages; ++number) {
        if (!left.contains(number))
            sent.append(number);
    }
    QCOMPARE(numbers, sent);
    // One line for each refused file, none that says sending stopped.
    const QStringList errors = result.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(errors.size(), left.size());
    for (int i = 0; i < left.size(); ++i) {
        const QRegularExpression line(
            QStringLiteral("^%1void EmailResender::onTimeout\\(\\) -> File \\[%2\\]: .*refused after the message "
                           "data; server reply: ")
                .arg(Stamp, QRegularExpression::escape(run.messagePath(left.at(i)))));
        QVERIFY2(line.match(errors.at(i)).hasMatch(), qPrintable(result.err));
    }
    QVERIFY2(summary(messages, int(sent.size()), int(left.size()), 0, 0).match(result.out).hasMatch(),
             qPrintable(result.out));
}

void TestFaultMatrix::throttlingStopsTheCycle_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("sessions");
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("kept");       // -1: from 1 to the number of sessions (in flight when it stopped)
    QTest::addColumn<QString>("reason"); // in the line that says so

    const QString limited = QStringLiteral("451 4.7.0 Rate limit exceeded");
    QTest::newRow("4.7.0 from the third message")
        << QStringList{QStringLiteral("MAIL #3+: ") + limited} << 1 << 2 << 1 << limited;
    QTest::newRow("421 from the third message")
        << QStringList{QStringLiteral("MAIL #3+: 421 4.7.0 Too many connections, slow down")} << 1 << 2 << 1
        << "421 4.7.0 Too many connections, slow down";
    // What Microsoft 365 and Google answer a sender that goes too fast.
    QTest::newRow("4.3.2 to the end of the data")
        << QStringList{QStringLiteral("DOT #2+: 432 4.3.2 STOREDRV.ClientSubmit; sender thread limit exceeded")} << 1
        << 1 << 1 << "432 4.3.2 STOREDRV.ClientSubmit; sender thread limit exceeded";
    QTest::newRow("a text that speaks of a rate")
        << QStringList{QStringLiteral("RCPT #2+: 450 4.2.1 The user you are trying to contact is receiving mail at a "
                                      "rate that prevents additional messages from being delivered")}
        << 1 << 1 << 1
        << "450 4.2.1 The user you are trying to contact is receiving mail at a rate that prevents additional "
           "messages from being delivered";
    // Whatever they say.
    QTest::newRow("three temporary refusals in a row")
        << QStringList{QStringLiteral("MAIL #2+: 451 4.3.0 Temporary local problem")} << 1 << 1 << 3
        << "3 temporary refusals in a row, the last: 451 4.3.0 Temporary local problem";
    QTest::newRow("4.7.0 over three sessions")
        << QStringList{QStringLiteral("MAIL #4+: ") + limited} << 3 << 3 << -1 << limited;
    // The line counts every file that stays: the one deferred earlier in
    // the cycle too.
    QTest::newRow("a message deferred before the relay limits")
        << QStringList{QStringLiteral("DOT #1: 451 4.3.0 Try again later"), QStringLiteral("MAIL #4+: ") + limited} << 1
        << 2 << 2 << limited;
    // Before the data, 4.7.1 is the relay's policy for the whole sender.
    const QString greylisted =
        QStringLiteral("450 4.7.1 <records@example.net>: Recipient address rejected: Greylisted");
    QTest::newRow("450 4.7.1 to every RCPT")
        << QStringList{QStringLiteral("RCPT: ") + greylisted} << 1 << 0 << 1 << greylisted;
    QTest::newRow("450 4.7.1 to every RCPT, three sessions")
        << QStringList{QStringLiteral("RCPT: ") + greylisted} << 3 << 0 << -1 << greylisted;
    // After the data it is each message's, until three in a row.
    QTest::newRow("451 4.7.1 after the data of every message")
        << QStringList{QStringLiteral("DOT: 451 4.7.1 Content scan deferred")} << 1 << 0 << 3
        << "3 temporary refusals in a row, the last: 451 4.7.1 Content scan deferred";
}

// A server that limits the pace stops the cycle's sending at once, in every
// session: the files it refused and those not tried wait for the next cycle.
void TestFaultMatrix::throttlingStopsTheCycle()
{
    QFETCH(QStringList, steps);
    QFETCH(int, sessions);
    QFETCH(int, sent);
    QFETCH(int, kept);
    QFETCH(QString, reason);

    SmtpTestServer::Options options;
    options.steps = steps;
    options.scripted = true;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    const int messages = 6;
    FaultRun run(messages);
    QVERIFY(run.configure(server.port(), {{QStringLiteral("smtpSessions"), sessions}}));

    const ProgramRunner::Result result = ProgramRunner::run({run.configPath()});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 4);
    QList<int> numbers;
    QVERIFY2(receivedNumbers(server, numbers), "a message arrived in part");
    QCOMPARE(numbers.size(), sent);
    QCOMPARE(QSet<int>(numbers.cbegin(), numbers.cend()).size(), sent);
    QCOMPARE(run.left(messages).size(), messages - sent);

    // One line per refused file, then the one that says why sending stopped.
    const QStringList errors = result.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (kept < 0) {
        kept = int(errors.size()) - 1;
        QVERIFY2(kept >= 1 && kept <= sessions, qPrintable(result.err));
    }
    QCOMPARE(errors.size(), kept + 1);
    const QRegularExpression line(
        QStringLiteral("^%1SMTP server limiting the pace \\(%2\\): sending stopped, %3 file\\(s\\) wait for the next "
                       "cycle$")
            .arg(Stamp, QRegularExpression::escape(reason))
            .arg(messages - sent));
    QVERIFY2(line.match(errors.last()).hasMatch(), qPrintable(result.err));
    // Nothing more is asked of the server once it has said so.
    QCOMPARE(server.commandCount(QStringLiteral("MAIL")), sent + kept);
    QVERIFY2(summary(messages, sent, kept, 0, messages - sent - kept).match(result.out).hasMatch(),
             qPrintable(result.out));
}

void TestFaultMatrix::sessionFailureAgreesWithTheSummary_data()
{
    QTest::addColumn<int>("sessions");
    QTest::newRow("one session") << 1;
    QTest::newRow("three sessions") << 3;
}

// The line that says a session failed and the summary that follows count
// the files kept and left alike, whatever the other sessions had in flight.
void TestFaultMatrix::sessionFailureAgreesWithTheSummary()
{
    QFETCH(int, sessions);
    SmtpTestServer::Options options;
    options.steps = {QStringLiteral("MAIL #3+: drop")};
    options.scripted = true;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    const int messages = 9;
    FaultRun run(messages);
    QVERIFY(run.configure(server.port(), {{QStringLiteral("smtpSessions"), sessions}}));

    const ProgramRunner::Result result = ProgramRunner::run({run.configPath()});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 4);
    QList<int> numbers;
    QVERIFY2(receivedNumbers(server, numbers), "a message arrived in part");
    QCOMPARE(numbers.size(), 2);

    const QRegularExpressionMatch line =
        QRegularExpression(QStringLiteral("^%1SMTP session failed \\(.+\\): sending stopped, (\\d+) file\\(s\\) kept "
                                          "after a failure, (\\d+) left for the next cycle$")
                               .arg(Stamp),
                           QRegularExpression::MultilineOption)
            .match(result.err);
    QVERIFY2(line.hasMatch(), qPrintable(result.err));
    const int kept = line.captured(1).toInt();
    const int left = line.captured(2).toInt();
    // The file whose MAIL was dropped, and those of the other sessions
    // whose MAIL was dropped meanwhile.
    QVERIFY2(kept >= 1 && kept <= sessions, qPrintable(result.err));
    QCOMPARE(kept + left, messages - 2);
    QCOMPARE(run.left(messages).size(), kept + left);
    QVERIFY2(summary(messages, 2, kept, 0, left).match(result.out).hasMatch(), qPrintable(result.out));
}

// A file that another hand takes away while the cycle runs is nothing to
// count: it was not held by another instance, and nothing waits for it.
void TestFaultMatrix::vanishedFileIsNotCounted()
{
    SmtpTestServer::Options options;
    options.steps = {QStringLiteral("DOT #1: after 2 s: 250 2.0.0 Ok: queued")};
    options.scripted = true;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    FaultRun run(3);
    QVERIFY(run.configure(server.port()));

    ProgramRunner program;
    QVERIFY(program.start({run.configPath()}));
    QVERIFY2(program.waitForOutput(QStringLiteral("Subject: Message 1\n")), qPrintable(program.out()));
    QVERIFY(QFile::remove(run.messagePath(2)));
    const ProgramRunner::Result result = program.finish(30000);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());
    QList<int> numbers;
    QVERIFY(receivedNumbers(server, numbers));
    QCOMPARE(numbers, QList<int>({1, 3}));
    QVERIFY2(summary(2, 2, 0, 0, 0).match(result.out).hasMatch(), qPrintable(result.out));
}

void TestFaultMatrix::strictEhloCheckPasses_data()
{
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<QString>("ehlo"); // the EHLO line the server must see; empty: a FQDN or an address literal

    QTest::newRow("configured name") << QJsonObject{{QStringLiteral("smtpEhloName"),
                                                     QStringLiteral("relay.example.org")}}
                                     << "EHLO relay.example.org";
    QTest::newRow("address literal") << QJsonObject{{QStringLiteral("smtpEhloName"), QStringLiteral("[192.0.2.7]")}}
                                     << "EHLO [192.0.2.7]";
    QTest::newRow("default") << QJsonObject() << QString();
}

void TestFaultMatrix::strictEhloCheckPasses()
{
    QFETCH(QJsonObject, changes);
    QFETCH(QString, ehlo);
    // The server refuses every recipient after an EHLO name that is neither
    // a domain name nor an address literal, as Postfix does with
    // reject_non_fqdn_helo_hostname.
    SmtpTestServer::Options options;
    options.steps = QStringList{QString::fromLatin1(SmtpTestServer::StrictEhlo)};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    FaultRun run(1);
    QVERIFY(run.configure(server.port(), changes));

    const ProgramRunner::Result result = ProgramRunner::run({run.configPath()});
    QVERIFY(result.finished);
    QCOMPARE(result.err, QString());
    QCOMPARE(result.exitCode, 0);
    QVERIFY(run.left(1).isEmpty());
    QCOMPARE(server.messages().size(), 1);
    const QStringList ehloLines = server.sessionLog().filter(QRegularExpression(QStringLiteral("^C\\d+ EHLO ")));
    QCOMPARE(ehloLines.size(), 1);
    if (!ehlo.isEmpty()) {
        QCOMPARE(ehloLines.first(), QStringLiteral("C1 ") + ehlo);
    } else {
        const QRegularExpression fqdnOrLiteral(
            QStringLiteral("^C1 EHLO (\\[127\\.0\\.0\\.1\\]|[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+)$"));
        QVERIFY2(fqdnOrLiteral.match(ehloLines.first()).hasMatch(), qPrintable(ehloLines.first()));
    }
    // The session report says which name EHLO gives.
    const QString ehloName = ehloLines.first().section(QLatin1Char(' '), 2);
    const QRegularExpression reported(QStringLiteral("^EHLO name \\.+ %1$").arg(QRegularExpression::escape(ehloName)),
                                      QRegularExpression::MultilineOption);
    QVERIFY2(reported.match(result.out).hasMatch(), qPrintable(result.out));
    // The message names the host as EHLO does, unless EHLO gave an address.
    const QString domain = ehloName.startsWith(QLatin1Char('[')) ? QSysInfo::machineHostName() : ehloName;
    const QRegularExpression resentId(
        QStringLiteral("\r\nResent-Message-ID: <[^<>@\\s]+@%1>\r\n").arg(QRegularExpression::escape(domain)));
    QVERIFY2(resentId.match(QString::fromUtf8(server.messages().first().data)).hasMatch(),
             server.messages().first().data.constData());
}

void TestFaultMatrix::stopDuringASlowCycle()
{
    // A second for each reply to the final dot: a cycle of 30 messages takes
    // half a minute. The stop comes while the third one waits for that
    // reply, which is waited for.
    const int count = 30;
    SlowCycle cycle(count, QStringLiteral("1"));
    QVERIFY2(cycle.startUntil(3), qPrintable(cycle.server.error() + cycle.program.out()));
    QVERIFY(cycle.server.waitForMessages(3));
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(cycle.program.sendSignal(SIGTERM));
    const ProgramRunner::Result result = cycle.program.finish(30000);
    QVERIFY(result.finished);
    // The message in flight (a second), then the end: well within a few seconds.
    QVERIFY2(elapsed.elapsed() < 6000, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());

    QList<int> numbers;
    QVERIFY2(receivedNumbers(cycle.server, numbers), "a message arrived in part");
    QVERIFY(numbers.size() >= 3 && numbers.size() < count);
    // Sent once each, in order, and exactly the files that are gone.
    QList<int> expected;
    for (int number = 1; number <= numbers.size(); ++number)
        expected.append(number);
    QCOMPARE(numbers, expected);
    QList<int> rest;
    for (int number = numbers.size() + 1; number <= count; ++number)
        rest.append(number);
    QCOMPARE(cycle.run.left(count), rest);
    const QRegularExpression stopped(QStringLiteral("^%1Stop requested: sending stopped, %2 file\\(s\\) left for the "
                                                    "next pass$")
                                         .arg(Stamp)
                                         .arg(rest.size()),
                                     QRegularExpression::MultilineOption);
    QVERIFY2(stopped.match(result.out).hasMatch(), qPrintable(result.out));
    QVERIFY2(summary(count, int(numbers.size()), 0, 0, int(rest.size())).match(result.out).hasMatch(),
             qPrintable(result.out));
    QVERIFY(result.out.contains(QStringLiteral("Email sender shutting down")));
}

void TestFaultMatrix::stopInEachPhase_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("serverMode");
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<QString>("reached"); // the session log line that shows the phase; empty: a second's wait
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("sent"); // the message in flight went: its reply was waited for

    const QJsonObject clear;
    const QJsonObject loop{{QStringLiteral("oneShot"), false}};
    const QJsonObject starttls{{QStringLiteral("smtpTransport"), QStringLiteral("start_tls")},
                               {QStringLiteral("CACertFile"), m_certificates.caFile()}};
    const QJsonObject implicit{{QStringLiteral("smtpTransport"), QStringLiteral("submission")},
                               {QStringLiteral("CACertFile"), m_certificates.caFile()}};
    const QJsonObject login{{QStringLiteral("smtpUser"), QStringLiteral("quillpost")},
                            {QStringLiteral("smtpPassword"), QStringLiteral("C") + Password},
                            {QStringLiteral("smtpAuthentication"), QStringLiteral("plain")}};
    const int term = SIGTERM;

    // Before the end of the message data, the transfer is abandoned at once.
    QTest::newRow("connection") << QStringList{QStringLiteral("CONNECT: silent")} << "clear" << clear << QString()
                                << term << false;
    QTest::newRow("TLS handshake") << QStringList{QStringLiteral("TLS: silent")} << "implicit" << implicit
                                   << "^C1 connect$" << term << false;
    QTest::newRow("greeting") << QStringList{QStringLiteral("GREETING: silent")} << "clear" << clear << "^C1 connect$"
                              << term << false;
    QTest::newRow("EHLO") << QStringList{QStringLiteral("EHLO: silent")} << "clear" << clear << "^C1 EHLO " << term
                          << false;
    QTest::newRow("STARTTLS") << QStringList{QStringLiteral("STARTTLS: silent")} << "starttls" << starttls
                              << "^C1 STARTTLS$" << term << false;
    QTest::newRow("login") << QStringList{QStringLiteral("AUTH: silent")} << "clear" << login << "^C1 AUTH PLAIN"
                           << term << false;
    QTest::newRow("MAIL") << QStringList{QStringLiteral("MAIL: silent")} << "clear" << clear << "^C1 MAIL FROM:" << term
                          << false;
    QTest::newRow("RCPT") << QStringList{QStringLiteral("RCPT: silent")} << "clear" << clear << "^C1 RCPT TO:" << term
                          << false;
    QTest::newRow("DATA") << QStringList{QStringLiteral("DATA: silent")} << "clear" << clear << "^C1 DATA$" << term
                          << false;
    QTest::newRow("message data") << QStringList{QStringLiteral("BODY: read 200 bytes/s")} << "clear" << clear
                                  << "^C1 DATA$" << term << false;
    QTest::newRow("message data, SIGINT, timed loop") << QStringList{QStringLiteral("BODY: read 200 bytes/s")}
                                                      << "clear" << loop << "^C1 DATA$" << int(SIGINT) << false;
    // Once the end of the data has gone, the server may be accepting the
    // message: its reply is waited for, and the message counts as sent.
    QTest::newRow("reply to the data") << QStringList{QStringLiteral("DOT: after 5 s: 250 2.0.0 Ok: queued")} << "clear"
                                       << clear << "^C1 accepted$" << term << true;
}

// A stop abandons the transfer in flight in every phase before the end of
// the message data: nothing was accepted, the file stays as it was, and
// the files not tried stay too. After the data, the reply is waited for.
void TestFaultMatrix::stopInEachPhase()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, serverMode);
    QFETCH(QJsonObject, changes);
    QFETCH(QString, reached);
    QFETCH(int, signalNumber);
    QFETCH(bool, sent);

    SmtpTestServer::Options options;
    options.steps = steps;
    options.mode = serverMode;
    options.certFile = m_certificates.serverCert();
    options.keyFile = m_certificates.serverKey();
    if (changes.contains(QStringLiteral("smtpUser")))
        options.auth = QStringLiteral("quillpost:") + Password;
    options.scripted = true;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    FaultRun run(2);
    QVERIFY(ServiceDir::writeFile(QFile::encodeName(run.messagePath(1)), longMessage(1)));
    // No wait of the session's own runs out first; a refusal would be moved,
    // a temporary one would start the message's lifetime.
    changes.insert(QStringLiteral("smtpStallTimeout"), 60);
    changes.insert(QStringLiteral("failedDir"), run.refusedPath());
    changes.insert(QStringLiteral("maxRetryHours"), 1);
    QVERIFY(run.configure(server.port(), changes));
    const FileState before = fileState(run.messagePath(1));

    ProgramRunner program;
    QVERIFY(program.start({run.configPath()}));
    QVERIFY2(program.waitForOutput(QStringLiteral("Subject: Message 1\n")), qPrintable(program.out()));
    if (reached.isEmpty())
        QTest::qSleep(1000);
    else
        QVERIFY2(waitForSessionLine(server, QRegularExpression(reached), 30000),
                 qPrintable(server.sessionLog().join(QLatin1Char('\n'))));
    // Well inside the phase.
    QTest::qSleep(500);
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(program.sendSignal(signalNumber));
    const ProgramRunner::Result result = program.finish(30000);
    const qint64 latency = elapsed.elapsed();
    QVERIFY(result.finished);
    qInfo("%s: ended %lld ms after the signal", QTest::currentDataTag(), latency);
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());

    QList<int> numbers;
    QVERIFY2(receivedNumbers(server, numbers), "a message arrived in part");
    QCOMPARE(numbers, sent ? QList<int>{1} : QList<int>());
    QCOMPARE(run.left(2), sent ? QList<int>{2} : QList<int>({1, 2}));
    QCOMPARE(QDir(run.refusedPath()).entryList(QDir::Files | QDir::Hidden), QStringList());
    if (sent) {
        // The reply came five seconds after the data: it was waited for.
        QVERIFY2(latency > 3000 && latency < 10000, qPrintable(QString::number(latency)));
    } else {
        QVERIFY2(latency < 2000, qPrintable(QString::number(latency)));
        const FileState after = fileState(run.messagePath(1));
        QCOMPARE(after.content, before.content);
        QCOMPARE(after.modified, before.modified);
        QVERIFY(!after.lifetime);
    }
    const int left = sent ? 1 : 2;
    const QRegularExpression stopped(QStringLiteral("^%1Stop requested: sending stopped, %2 file\\(s\\) left for the "
                                                    "next pass$")
                                         .arg(Stamp)
                                         .arg(left),
                                     QRegularExpression::MultilineOption);
    QVERIFY2(stopped.match(result.out).hasMatch(), qPrintable(result.out));
    QVERIFY2(summary(2, sent ? 1 : 0, 0, 0, left).match(result.out).hasMatch(), qPrintable(result.out));
}

// A reload abandons the message data in flight as a stop does; the next
// cycle, with the configuration reloaded, sends every message once.
void TestFaultMatrix::reloadAbandonsTheDataInFlight()
{
    SmtpTestServer::Options options;
    options.steps = {QStringLiteral("BODY #1: read 200 bytes/s")};
    options.scripted = true;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    FaultRun run(2);
    QVERIFY(ServiceDir::writeFile(QFile::encodeName(run.messagePath(1)), longMessage(1)));
    const QJsonObject loop{{QStringLiteral("oneShot"), false}, {QStringLiteral("smtpStallTimeout"), 60}};
    QVERIFY(run.configure(server.port(), loop));

    ProgramRunner program;
    QVERIFY(program.start({run.configPath()}));
    QVERIFY(waitForSessionLine(server, QRegularExpression(QStringLiteral("^C1 DATA$")), 30000));
    QTest::qSleep(500);
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(program.sendSignal(SIGHUP));
    QVERIFY2(program.waitForOutput(QStringLiteral("Hot-reloading configuration"), 10000), qPrintable(program.out()));
    const qint64 latency = elapsed.elapsed();
    qInfo("reload: the cycle ended %lld ms after the signal", latency);
    QVERIFY2(latency < 2000, qPrintable(QString::number(latency)));
    QVERIFY(server.waitForMessages(2, 30000));
    QVERIFY(program.sendSignal(SIGTERM));
    const ProgramRunner::Result result = program.finish(30000);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());
    QList<int> numbers;
    QVERIFY2(receivedNumbers(server, numbers), "a message arrived in part");
    std::sort(numbers.begin(), numbers.end());
    QCOMPARE(numbers, QList<int>({1, 2}));
    QCOMPARE(run.left(2), QList<int>());
    QVERIFY2(result.out.contains(QStringLiteral("Configuration reload requested: sending stopped, 2 file(s) left for "
                                                "the next pass\n")),
             qPrintable(result.out));
    QVERIFY2(summary(2, 0, 0, 0, 2).match(result.out).hasMatch(), qPrintable(result.out));
}

void TestFaultMatrix::reloadDuringACycleWaitsForTheMessage_data()
{
    QTest::addColumn<QJsonObject>("initial"); // configuration changes at the start
    QTest::addColumn<QJsonObject>("reload");  // those of the file at the reload
    QTest::addColumn<QStringList>("before");  // the recipients of the messages before the reload
    QTest::addColumn<QStringList>("after");   // and after it
    QTest::addColumn<QString>("failure");     // why the reload fails; empty: it does not

    QTest::newRow("new recipient") << QJsonObject() << QJsonObject{{QStringLiteral("resentTo"), Copies}}
                                   << QStringList{Records} << QStringList{Copies} << QString();
    // Taken out of the file, the copies are gone from the configuration.
    QTest::newRow("copies and blind copies taken out")
        << QJsonObject{{QStringLiteral("resentCc"), Copies}, {QStringLiteral("resentBcc"), Hidden}} << QJsonObject()
        << QStringList{Records, Copies, Hidden} << QStringList{Records} << QString();
    // A file that does not load changes nothing, not even the keys read
    // before the one that fails.
    QTest::newRow("new recipient, unreadable CA directory")
        << QJsonObject()
        << QJsonObject{{QStringLiteral("resentTo"), Copies}, {QStringLiteral("CACertsDir"), QStringLiteral("%missing")}}
        << QStringList{Records} << QStringList{Records} << "Invalid CA certificate file directory [%missing]";
    QTest::newRow("deletion off, missing directory for refused messages")
        << QJsonObject()
        << QJsonObject{{QStringLiteral("delete"), false}, {QStringLiteral("failedDir"), QStringLiteral("%missing")}}
        << QStringList{Records} << QStringList{Records} << "Invalid directory for refused emails [%missing]";
}

void TestFaultMatrix::reloadDuringACycleWaitsForTheMessage()
{
    QFETCH(QJsonObject, initial);
    QFETCH(QJsonObject, reload);
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(QString, failure);

    // The reload replaces the address lists that the cycle uses: it waits
    // for the reply to the message whose data went, ends the cycle there,
    // and the next cycle sends the rest with the configuration then in
    // force.
    const int count = 8;
    SlowCycle cycle(count, QStringLiteral("0.5"));
    const QString missing = cycle.run.path(QStringLiteral("missing"));
    for (auto it = reload.begin(); it != reload.end(); ++it) {
        if (it.value() == QLatin1String("%missing"))
            it.value() = missing;
    }
    failure.replace(QStringLiteral("%missing"), missing);
    QVERIFY2(cycle.startUntil(2, initial), qPrintable(cycle.server.error() + cycle.program.out()));
    reload.insert(QStringLiteral("oneShot"), false);
    QVERIFY(cycle.run.configure(cycle.server.port(), reload));
    QVERIFY(cycle.server.waitForMessages(2));
    QVERIFY(cycle.program.sendSignal(SIGHUP));
    QVERIFY2(cycle.program.waitForOutput(QStringLiteral("Subject: Message %1\n").arg(count), 60000),
             qPrintable(cycle.program.out()));
    QVERIFY(cycle.server.waitForMessages(count));
    QVERIFY(cycle.program.sendSignal(SIGTERM));
    const ProgramRunner::Result result = cycle.program.finish(30000);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    if (failure.isEmpty()) {
        QCOMPARE(result.err, QString());
    } else {
        const QRegularExpression line(
            QStringLiteral("^%1Failed to reload configuration, the previous one stays in force: %2\n$")
                .arg(Stamp,
                     QRegularExpression::escape(QStringLiteral("bool ResentConfig::loadConfig() -> ") + failure)));
        QVERIFY2(line.match(result.err).hasMatch(), qPrintable(result.err));
    }

    // Every message once, its file deleted; the recipients change at a
    // message boundary.
    const QList<SmtpTestServer::Message> messages = cycle.server.messages();
    QCOMPARE(messages.size(), count);
    QList<int> numbers;
    QVERIFY(receivedNumbers(cycle.server, numbers));
    QCOMPARE(QSet<int>(numbers.cbegin(), numbers.cend()).size(), count);
    QCOMPARE(cycle.run.left(count), QList<int>());
    qsizetype firstAfter = before == after ? 2 : -1;
    for (qsizetype index = 0; index < messages.size(); ++index) {
        const QStringList recipients = messages.at(index).recipients;
        QVERIFY(recipients == before || recipients == after);
        if (recipients == after && firstAfter < 0)
            firstAfter = index;
        if (firstAfter >= 0 && index >= firstAfter)
            QCOMPARE(recipients, after);
    }
    QVERIFY(firstAfter >= 2 && firstAfter < count);
    const QString out = result.out;
    const qsizetype requested = out.indexOf(QStringLiteral("Configuration reload requested: sending stopped"));
    const qsizetype reloading = out.indexOf(QStringLiteral("Hot-reloading configuration"));
    QVERIFY2(requested >= 0 && reloading > requested, qPrintable(out));
    // The reload comes after the cycle's session is closed.
    QVERIFY(out.lastIndexOf(QStringLiteral("SMTP session closed"), reloading) > requested);
}

QTEST_GUILESS_MAIN(TestFaultMatrix)
#include "tst_faultmatrix.moc"
