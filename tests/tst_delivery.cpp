#include <EmailHelper.h>
#include <Exception.h>
#include <SmtpConfig.h>
#include <SmtpFailure.h>
#include <callbacks.h>

#include <AddressingFixture.h>
#include <FailureOf.h>
#include <SmtpTestServer.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using Roles = QMap<EmailRecipient::Recipient, QStringList>;

namespace {

const QString corePrefix =
    QStringLiteral("EmailHelper::sendSmtp(CURL*, const QByteArray&, const QString&, const QStringList&) -> ");
const QString mapPrefix = QStringLiteral(
    "void EmailHelper::sendSmtp(SmtpConfig&, const QByteArray&, FullEmailAddress&, const RecipientsMap&) -> ");
const QString pathPrefix =
    QStringLiteral("void EmailHelper::sendSmtp(SmtpConfig&, const QString&, const EmailAddressing&) -> ");
const QString performFailed = corePrefix + QStringLiteral("libcurl function curl_easy_perform(pCurl) failed: ");

// A field of /proc/self/status in kB, -1 when missing.
qint64 statusKb(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Sets the peak resident size back to the current one (Linux 4.0 and later).
bool resetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

QByteArray smallMessage()
{
    return QByteArrayLiteral("From: Author <author@example.com>\r\n"
                             "To: to@example.com\r\n"
                             "Subject: =?UTF-8?Q?caf=C3=A9?=\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n"
                             "Content-Transfer-Encoding: 8bit\r\n"
                             "\r\n"
                             ".\r\n"
                             "..two dots\r\n"
                             ". a dot and a blank\r\n"
                             "Caf\xc3\xa9 cr\xc3\xa8me\r\n"
                             "\r\n"
                             "From the end\r\n");
}

// About size bytes of CRLF lines, some of them starting with a dot.
QByteArray largeMessage(qsizetype size)
{
    QByteArray message("Subject: large\r\n\r\n");
    message.reserve(size + 128);
    const QByteArray line = QByteArray(74, 'x') + "\r\n";
    for (int number = 0; message.size() < size; ++number) {
        if (number % 1000 == 0)
            message += '.';
        message += line;
    }
    return message;
}

} // namespace

class TestDelivery : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readCallbackPieces_data();
    void readCallbackPieces();
    void noSession();
    void mapRules_data();
    void mapRules();
    void envelopeFromMap_data();
    void envelopeFromMap();
    void bytesArriveUnchanged_data();
    void bytesArriveUnchanged();
    void largeMessageStreamedWithoutCopy();
    void severalMessagesOverOneConnection();
    void failuresAreClassified_data();
    void failuresAreClassified();
    void lateReplyAfterTheDataIsWaitedFor();
    void stalledDataFailsWithinTheLimit();
    void messageFromFile();

private:
    static void openOn(SmtpConfig& config, const SmtpTestServer& server);
};

void TestDelivery::openOn(SmtpConfig& config, const SmtpTestServer& server)
{
    config.setHost(QStringLiteral("127.0.0.1"));
    config.setPort(server.port());
    config.setSender(QStringLiteral("configured@example.com"));
    config.openSession();
}

void TestDelivery::readCallbackPieces_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("room");
    QTest::addColumn<QList<int>>("pieces");

    QTest::newRow("10 bytes in 4-byte pieces") << QByteArray("0123456789") << 4 << QList<int>{4, 4, 2, 0, 0};
    QTest::newRow("exact fit") << QByteArray("01234567") << 4 << QList<int>{4, 4, 0};
    QTest::newRow("room larger than data") << QByteArray("0123") << 65536 << QList<int>{4, 0};
    QTest::newRow("empty payload") << QByteArray() << 4 << QList<int>{0, 0};
}

void TestDelivery::readCallbackPieces()
{
    QFETCH(QByteArray, data);
    QFETCH(int, room);
    QFETCH(QList<int>, pieces);

    UploadPayload payload{&data, 0};
    QByteArray buffer(room, '\0');
    QByteArray handed;
    for (const int expected : pieces) {
        const size_t count = readCallback(buffer.data(), 1, static_cast<size_t>(room), &payload);
        QCOMPARE(int(count), expected);
        handed.append(buffer.constData(), static_cast<qsizetype>(count));
    }
    QCOMPARE(handed, data);
    QCOMPARE(payload.offset, qint64(data.size()));
}

void TestDelivery::noSession()
{
    const QString expected = corePrefix + QStringLiteral("Undefined session descriptor");
    SmtpConfig config;
    QCOMPARE(failureOf([&] {
                 EmailHelper::sendSmtp(config, QByteArray("x\r\n"), QStringLiteral("s@example.com"),
                                       {QStringLiteral("to@example.com")});
             }),
             expected);

    AddressingFixture addressing(Roles{{EmailRecipient::from, {QStringLiteral("f@example.com")}},
                                       {EmailRecipient::to, {QStringLiteral("to@example.com")}}});
    QCOMPARE(failureOf([&] { EmailHelper::sendSmtp(config, QByteArray("x\r\n"), addressing.map()); }), expected);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("message.eml"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("Subject: x\r\n\r\n");
    file.close();
    QCOMPARE(failureOf([&] { EmailHelper::sendSmtp(config, path, addressing.map()); }), expected);
}

void TestDelivery::mapRules_data()
{
    QTest::addColumn<Roles>("roles");
    QTest::addColumn<QString>("error");

    const QString noRecipient = mapPrefix + QStringLiteral("No recipients specified for the email");
    const QString noSender =
        mapPrefix + QStringLiteral("You must specify at least a 'From' (author) or 'Sender' email address");
    QTest::newRow("to only") << Roles{{EmailRecipient::to, {QStringLiteral("to@example.com")}}} << noSender;
    QTest::newRow("from only") << Roles{{EmailRecipient::from, {QStringLiteral("f@example.com")}}} << noRecipient;
    QTest::newRow("empty map") << Roles{} << noRecipient;
    QTest::newRow("reply-to is no sender") << Roles{{EmailRecipient::replyto, {QStringLiteral("r@example.com")}},
                                                    {EmailRecipient::cc, {QStringLiteral("cc@example.com")}}}
                                           << noSender;
    QTest::newRow("empty sender and from lists") << Roles{{EmailRecipient::sender, {}},
                                                          {EmailRecipient::from, {}},
                                                          {EmailRecipient::bcc, {QStringLiteral("b@example.com")}}}
                                                 << noSender;
    QTest::newRow("empty recipient lists") << Roles{{EmailRecipient::from, {QStringLiteral("f@example.com")}},
                                                    {EmailRecipient::to, {}},
                                                    {EmailRecipient::cc, {}}}
                                           << noRecipient;
}

void TestDelivery::mapRules()
{
    QFETCH(Roles, roles);
    QFETCH(QString, error);
    // The rules apply before the session is looked at.
    SmtpConfig config;
    AddressingFixture addressing(roles);
    QCOMPARE(failureOf([&] { EmailHelper::sendSmtp(config, QByteArray("x\r\n"), addressing.map()); }), error);
}

void TestDelivery::envelopeFromMap_data()
{
    QTest::addColumn<Roles>("roles");
    QTest::addColumn<QString>("mailFrom");
    QTest::addColumn<QStringList>("recipients");

    QTest::newRow("sender over author, duplicates once")
        << Roles{{EmailRecipient::sender, {QStringLiteral("Sam Sender <s@example.com>")}},
                 {EmailRecipient::from, {QStringLiteral("f@example.com")}},
                 {EmailRecipient::to, {QStringLiteral("a@example.com"), QStringLiteral("Bea <b@example.com>")}},
                 {EmailRecipient::cc, {QStringLiteral("b@example.com")}}}
        << "s@example.com" << QStringList{QStringLiteral("a@example.com"), QStringLiteral("b@example.com")};
    QTest::newRow("author without sender")
        << Roles{{EmailRecipient::from, {QStringLiteral("First <f@example.com>"), QStringLiteral("g@example.com")}},
                 {EmailRecipient::to, {QStringLiteral("a@example.com")}}}
        << "f@example.com" << QStringList{QStringLiteral("a@example.com")};
    QTest::newRow("empty sender list") << Roles{{EmailRecipient::sender, {}},
                                                {EmailRecipient::from, {QStringLiteral("f@example.com")}},
                                                {EmailRecipient::cc, {QStringLiteral("c@example.com")}}}
                                       << "f@example.com" << QStringList{QStringLiteral("c@example.com")};
    QTest::newRow("to, cc then bcc") << Roles{{EmailRecipient::from, {QStringLiteral("f@example.com")}},
                                              {EmailRecipient::replyto, {QStringLiteral("r@example.com")}},
                                              {EmailRecipient::bcc,
                                               {QStringLiteral("d@example.com"), QStringLiteral("a@example.com")}},
                                              {EmailRecipient::cc, {QStringLiteral("c@example.com")}},
                                              {EmailRecipient::to, {QStringLiteral("a@example.com")}}}
                                     << "f@example.com"
                                     << QStringList{QStringLiteral("a@example.com"), QStringLiteral("c@example.com"),
                                                    QStringLiteral("d@example.com")};
}

void TestDelivery::envelopeFromMap()
{
    QFETCH(Roles, roles);
    QFETCH(QString, mailFrom);
    QFETCH(QStringList, recipients);

    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config;
    openOn(config, server);
    AddressingFixture addressing(roles);
    const QByteArray message = smallMessage();
    EmailHelper::sendSmtp(config, message, addressing.map());

    const QList<SmtpTestServer::Message> received = server.messages();
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.first().mailFrom, mailFrom);
    QCOMPARE(received.first().recipients, recipients);
    QCOMPARE(received.first().data, message);
}

void TestDelivery::bytesArriveUnchanged_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("arrived");
    QTest::newRow("dot lines and 8-bit text") << smallMessage() << smallMessage();
    QTest::newRow("empty message") << QByteArray() << QByteArray();
    // libcurl ends the data on a line of its own (RFC 5321 section 4.1.1.4).
    QTest::newRow("no final line end") << QByteArray("Subject: x\r\n\r\nlast")
                                       << QByteArray("Subject: x\r\n\r\nlast\r\n");
}

void TestDelivery::bytesArriveUnchanged()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, arrived);
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config;
    openOn(config, server);
    EmailHelper::sendSmtp(config, message, QStringLiteral("s@example.com"), {QStringLiteral("to@example.com")});
    const QList<SmtpTestServer::Message> received = server.messages();
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.first().data, arrived);
    QCOMPARE(received.first().mailFrom, QStringLiteral("s@example.com"));
}

void TestDelivery::largeMessageStreamedWithoutCopy()
{
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config;
    openOn(config, server);

    const QByteArray message = largeMessage(20 * 1024 * 1024);
    const qint64 messageKb = message.size() / 1024;
    const bool measured = resetPeakMemory();
    const qint64 before = statusKb("VmHWM");
    EmailHelper::sendSmtp(config, message, QStringLiteral("s@example.com"), {QStringLiteral("to@example.com")});
    const qint64 growth = statusKb("VmHWM") - before;

    const QList<SmtpTestServer::Message> received = server.messages();
    QCOMPARE(received.size(), 1);
    QVERIFY(received.first().data == message);

    if (!measured || before < 0)
        QSKIP("the peak resident size cannot be reset on this system");
    // libcurl's upload buffers only (about 150 kB, 450 kB under
    // AddressSanitizer): far below one more copy of the message.
    const qint64 limit = messageKb / 4;
    QVERIFY2(growth < limit,
             qPrintable(QStringLiteral("peak grew by %1 kB for a %2 kB message").arg(growth).arg(messageKb)));
}

void TestDelivery::severalMessagesOverOneConnection()
{
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config;
    openOn(config, server);
    QList<QByteArray> sent;
    for (int number = 1; number <= 3; ++number) {
        sent.append(QStringLiteral("Subject: message %1\r\n\r\nBody %1.\r\n").arg(number).toUtf8());
        EmailHelper::sendSmtp(config, sent.last(), QStringLiteral("s@example.com"),
                              {QStringLiteral("to%1@example.com").arg(number)});
    }
    const QList<SmtpTestServer::Message> received = server.messages();
    QCOMPARE(received.size(), 3);
    for (int index = 0; index < 3; ++index) {
        QCOMPARE(received.at(index).data, sent.at(index));
        QCOMPARE(received.at(index).recipients, QStringList{QStringLiteral("to%1@example.com").arg(index + 1)});
    }
    QCOMPARE(server.connectionCount(), 1);
}

void TestDelivery::failuresAreClassified_data()
{
    QTest::addColumn<QStringList>("steps"); // none: nothing listens
    QTest::addColumn<int>("scope");
    QTest::addColumn<int>("replyCode");
    QTest::addColumn<QString>("replyText");
    QTest::addColumn<QString>("detail"); // what the message says after the perform prefix

    const int session = SmtpFailure::Session;
    const int message = SmtpFailure::Message;
    // clang-format off
    QTest::newRow("nothing listening") << QStringList() << session << 0 << QString()
                                       << "libcurl : (7)  -> Failed to connect to 127.0.0.1 port ";
    QTest::newRow("no greeting") << QStringList{QStringLiteral("GREETING #1: silent")} << session << 0 << QString()
                                 << "libcurl : (28)  -> No greeting from the server within 2 seconds";
    QTest::newRow("421 greeting") << QStringList{QStringLiteral("GREETING #1: 421 4.3.2 Too busy")} << session << 421
                                  << "4.3.2 Too busy" << "libcurl : (8)  -> ";
    QTest::newRow("no reply to RCPT") << QStringList{QStringLiteral("RCPT #1: silent")} << session << 0 << QString()
                                      << "libcurl : (28)  -> No reply to RCPT within 2 seconds";
    QTest::newRow("421 at MAIL") << QStringList{QStringLiteral("MAIL #1: 421 4.4.2 Idle too long")} << session << 421
                                 << "4.4.2 Idle too long" << "libcurl : (55)  -> ";
    QTest::newRow("530 at MAIL") << QStringList{QStringLiteral("MAIL #1: 530 5.7.0 Authentication required")}
                                 << session << 530 << "5.7.0 Authentication required" << "libcurl : (55)  -> ";
    QTest::newRow("451 at MAIL") << QStringList{QStringLiteral("MAIL #1: 451 4.3.0 Try later")} << message << 451
                                 << "4.3.0 Try later" << "libcurl : (55)  -> ";
    QTest::newRow("550 at RCPT") << QStringList{QStringLiteral("RCPT #1: 550 5.1.1 No such user")} << message << 550
                                 << "5.1.1 No such user" << "libcurl : (55)  -> ";
    QTest::newRow("554 at DATA") << QStringList{QStringLiteral("DATA #1: 554 5.5.1 No valid recipients")} << message
                                 << 554 << "5.5.1 No valid recipients" << "libcurl : (55)  -> ";
    QTest::newRow("552 after the data, two lines")
        << QStringList{QStringLiteral("DOT #1: 552-5.3.4 Message too big|552 5.3.4 Limit is 1 kB")} << message << 552
        << "5.3.4 Message too big 5.3.4 Limit is 1 kB" << "libcurl : (8)  -> ";
    QTest::newRow("dropped in the data") << QStringList{QStringLiteral("BODY #1: drop")} << session << 0 << QString()
                                         << "libcurl : (";
    QTest::newRow("no reply after the data") << QStringList{QStringLiteral("DOT #1: silent")} << session << 0 << QString()
                                             << "libcurl : (28)  -> No reply to the end of the message data within 3 "
                                                "seconds";
    // clang-format on
}

void TestDelivery::failuresAreClassified()
{
    QFETCH(QStringList, steps);
    QFETCH(int, scope);
    QFETCH(int, replyCode);
    QFETCH(QString, replyText);
    QFETCH(QString, detail);

    SmtpTestServer::Options options;
    options.steps = steps;
    // The same server for every row, the one that also serves the silences.
    options.scripted = true;
    SmtpTestServer server(options);
    SmtpConfig config(QStringLiteral("127.0.0.1"), SmtpTestServer::closedPort());
    config.setStallTimeout(2);
    config.setFinalReplyTimeout(3);
    if (!steps.isEmpty()) {
        QVERIFY2(server.start(), qPrintable(server.error()));
        config.setPort(server.port());
    }
    config.setSender(QStringLiteral("configured@example.com"));
    config.openSession();

    QElapsedTimer timer;
    timer.start();
    try {
        EmailHelper::sendSmtp(config, smallMessage(), QStringLiteral("s@example.com"),
                              {QStringLiteral("a@example.com")});
        QFAIL("no failure");
    } catch (SmtpFailure& failure) {
        QCOMPARE(int(failure.scope()), scope);
        QCOMPARE(failure.endsSession(), scope == SmtpFailure::Session);
        QCOMPARE(failure.replyCode(), replyCode);
        QCOMPARE(failure.replyText(), replyText);
        QCOMPARE(failure.isPermanent(), replyCode >= 500);
        QVERIFY2(failure.detail().startsWith(performFailed + detail), qPrintable(failure.detail()));
        const QString reply = QStringLiteral("; server reply: %1 %2").arg(replyCode).arg(replyText);
        QCOMPARE(failure.detail().endsWith(reply), replyCode != 0);
        QCOMPARE(failure.reason().isEmpty(), false);
        if (replyCode != 0)
            QCOMPARE(failure.reason(), QStringLiteral("%1 %2").arg(replyCode).arg(replyText));
    }
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(config.curl());
    if (steps.isEmpty())
        return;

    // The fault was for the first message only: the next one goes, on a
    // connection of its own, whatever the first one left behind (a late
    // reply would otherwise answer its first command).
    EmailHelper::sendSmtp(config, smallMessage(), QStringLiteral("s@example.com"), {QStringLiteral("a@example.com")});
    QCOMPARE(server.messages().size(), 1);
    QCOMPARE(server.connectionCount(), 2);
    timer.restart();
    config.closeSession();
    QVERIFY(timer.elapsed() < 5000);
}

void TestDelivery::lateReplyAfterTheDataIsWaitedFor()
{
    // Later than the stall limit: only the reply to the end of the data may
    // take longer (RFC 5321 section 4.5.3.2.6), and it is waited for.
    SmtpTestServer::Options options;
    options.steps = {QStringLiteral("DOT #1: after 3 s: 250 2.0.0 Ok: queued late")};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config;
    config.setStallTimeout(1);
    openOn(config, server);
    for (int number = 0; number < 2; ++number)
        EmailHelper::sendSmtp(config, smallMessage(), QStringLiteral("s@example.com"),
                              {QStringLiteral("a@example.com")});
    QCOMPARE(server.messages().size(), 2);
    QCOMPARE(server.connectionCount(), 1);
}

void TestDelivery::stalledDataFailsWithinTheLimit()
{
    // The server stops reading the data: once the socket buffers are full,
    // no block moves.
    SmtpTestServer::Options options;
    options.steps = {QStringLiteral("BODY: silent")};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config;
    config.setStallTimeout(2);
    openOn(config, server);
    const QByteArray message = largeMessage(16 * 1024 * 1024);
    QElapsedTimer timer;
    timer.start();
    const QString error = failureOf([&] {
        EmailHelper::sendSmtp(config, message, QStringLiteral("s@example.com"), {QStringLiteral("a@example.com")});
    });
    QCOMPARE(error, performFailed + QStringLiteral("libcurl : (28)  -> The server took no message data for 2 seconds"));
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    timer.restart();
    config.closeSession();
    QVERIFY(timer.elapsed() < 5000);
}

void TestDelivery::messageFromFile()
{
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config;
    openOn(config, server);
    AddressingFixture addressing(Roles{{EmailRecipient::from, {QStringLiteral("f@example.com")}},
                                       {EmailRecipient::bcc, {QStringLiteral("hidden@example.com")}}});

    // Sent as stored: its Bcc field stays, nothing is parsed.
    const QString path = QStringLiteral(TEST_DATA_DIR "/delivery/stored-with-bcc.eml");
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    QVERIFY(stored.contains("\r\nBcc: "));
    EmailHelper::sendSmtp(config, path, addressing.map());
    const QList<SmtpTestServer::Message> received = server.messages();
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.first().data, stored);
    QCOMPARE(received.first().recipients, QStringList{QStringLiteral("hidden@example.com")});

    const QString missing = QStringLiteral(TEST_DATA_DIR "/delivery/missing.eml");
    QFile absent(missing);
    QVERIFY(!absent.open(QIODevice::ReadOnly | QIODevice::ExistingOnly));
    QCOMPARE(failureOf([&] { EmailHelper::sendSmtp(config, missing, addressing.map()); }),
             pathPrefix + absent.errorString());
}

QTEST_GUILESS_MAIN(TestDelivery)
#include "tst_delivery.moc"
