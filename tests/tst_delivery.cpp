/*
 * Exercises EmailHelper::sendSmtp against a local SmtpTestServer, from the upload read callback up
 * to whole SMTP sessions. The server is scripted with steps that go silent, drop, delay or return
 * chosen replies. Each test configures an SmtpConfig, usually through openOn, then opens its
 * session and sends. It then compares what the server recorded (messages(), connectionCount(),
 * sessionLog()) or the thrown SmtpFailure with the expected result. Expected errors are built from
 * a function-signature prefix plus a detail, so the prefix constants must match the thrown text
 * exactly. initTestCase must generate the certificates before any TLS row uses them.
 */
#include <EmailHelper.h>
#include <Exception.h>
#include <SmtpConfig.h>
#include <SmtpFailure.h>
#include <callbacks_p.h>

#include <AddressingFixture.h>
#include <FailureOf.h>
#include <SmtpTestServer.h>
#include <TestCertificates.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <functional>
#include <thread>

using Roles = QMap<EmailRecipient::Recipient, QStringList>;

namespace {

// Prefix of failures raised by the CURL-level overload. noSession expects it from all three public
// overloads, so the map and path overloads pass that core error through unchanged.
const QString corePrefix =
    QStringLiteral("EmailHelper::sendSmtp(CURL*, const QByteArray&, const QString&, const QStringList&) -> ");
// Prefix of the addressing-rule errors raised by the map overload before any session is touched,
// as mapRules checks.
const QString mapPrefix = QStringLiteral(
    "void EmailHelper::sendSmtp(SmtpConfig&, const QByteArray&, FullEmailAddress&, const RecipientsMap&) -> ");
// Prefix used when the path overload cannot open the message file; messageFromFile appends QFile's
// own error string to it.
const QString pathPrefix =
    QStringLiteral("void EmailHelper::sendSmtp(SmtpConfig&, const QString&, const EmailAddressing&) -> ");
// Every libcurl transfer failure detail starts with this text; the table rows add libcurl's code
// in parentheses and its explanation.
const QString performFailed = corePrefix + QStringLiteral("libcurl function curl_easy_perform(pCurl) failed: ");

// A field of /proc/self/status in kB, -1 when missing.
qint64 statusKb(const QByteArray& field)
{
    // The whole file is read and split into lines of the form "Field:   value kB".
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Only an exact field name followed by a colon matches. For "VmHWM:\t  20480 kB", mid drops
    // "VmHWM:", trimming leaves "20480 kB", and the first token gives 20480.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    // The field was not found; the caller treats a negative value as "not measurable".
    return -1;
}

// Sets the peak resident size back to the current one (Linux 4.0 and later).
bool resetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    // True only when the control file opens and the single byte is written; otherwise the memory
    // check in largeMessageStreamedWithoutCopy is skipped.
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

// Small message whose body mixes a lone dot line, lines starting with dots, UTF-8 text, an encoded
// subject, a blank line and a line starting with From. Tests expect it to reach the server byte
// for byte, so any dot handling on the wire must be undone exactly.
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

// Whether a line of the scripted server's session log matches pattern,
// waiting for one at most timeoutMs.
bool waitForLog(const SmtpTestServer& server, const QString& pattern, int timeoutMs)
{
    // Compiled once and reused on every poll.
    const QRegularExpression expression(pattern);
    QDeadlineTimer deadline(timeoutMs);
    // The log is fetched again on each pass because the server's thread keeps appending to it. An
    // already matching line returns true without sleeping.
    while (server.sessionLog().filter(expression).isEmpty()) {
        // The deadline is checked before each sleep, so the wait can overshoot timeoutMs by one 20
        // ms pause. A 20000 ms wait is about 1000 polls.
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

// About size bytes of CRLF lines, some of them starting with a dot.
QByteArray largeMessage(qsizetype size)
{
    // The header ends with a blank line, so everything after it is body.
    QByteArray message("Subject: large\r\n\r\n");
    message.reserve(size + 128);
    // Each plain line is 76 bytes (74 'x' plus CRLF), or 77 with a leading dot.
    const QByteArray line = QByteArray(74, 'x') + "\r\n";
    // The loop stops once size is reached, so the result can exceed size by one line. The extra
    // 128 bytes reserved cover that overshoot and the header. For 20 MiB (20971520 bytes) this is
    // about 276 000 lines.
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
    void initTestCase();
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
    void dataPhaseLastsWhileTheServerReads_data();
    void dataPhaseLastsWhileTheServerReads();
    void finalReplyIsKept_data();
    void finalReplyIsKept();
    void stopEndsTheTransferBeforeTheEndOfData_data();
    void stopEndsTheTransferBeforeTheEndOfData();
    void messageFromFile();
    void envelopeNeedingSmtpUtf8_data();
    void envelopeNeedingSmtpUtf8();

private:
    static void openOn(SmtpConfig& config, const SmtpTestServer& server);

    // Test CA, server certificate and key, generated once in initTestCase. The TLS rows pass them
    // to both the server and the client.
    TestCertificates m_certificates;
};

// Points config at the started server on loopback, gives it a configured sender, and opens the
// session last. Tests that need timeouts or a stop request therefore set them before calling it.
void TestDelivery::openOn(SmtpConfig& config, const SmtpTestServer& server)
{
    config.setHost(QStringLiteral("127.0.0.1"));
    config.setPort(server.port());
    config.setSender(QStringLiteral("configured@example.com"));
    config.openSession();
}

void TestDelivery::initTestCase()
{
    // A failure here aborts the whole run, reporting the generator's error text.
    QVERIFY2(m_certificates.generate(), qPrintable(m_certificates.error()));
}

void TestDelivery::readCallbackPieces_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("room");
    QTest::addColumn<QList<int>>("pieces");

    // pieces lists the expected return of each successive call. Ten bytes with room 4 give 4, 4
    // and 2. The trailing zeros check that the callback keeps returning 0 once the data is used
    // up.
    QTest::newRow("10 bytes in 4-byte pieces") << QByteArray("0123456789") << 4 << QList<int>{4, 4, 2, 0, 0};
    // Data that divides evenly must not produce an extra short piece: 4, 4, then 0 straight away.
    QTest::newRow("exact fit") << QByteArray("01234567") << 4 << QList<int>{4, 4, 0};
    QTest::newRow("room larger than data") << QByteArray("0123") << 65536 << QList<int>{4, 0};
    QTest::newRow("empty payload") << QByteArray() << 4 << QList<int>{0, 0};
}

void TestDelivery::readCallbackPieces()
{
    QFETCH(QByteArray, data);
    QFETCH(int, room);
    QFETCH(QList<int>, pieces);

    // The payload points at the data and starts at offset 0; the callback is expected to advance
    // offset by what it hands over.
    UploadPayload payload{&data, 0};
    QByteArray buffer(room, '\0');
    QByteArray handed;
    for (const int expected : pieces) {
        // Called as libcurl calls it, with item size 1 and room items, so the return is a byte
        // count no larger than room.
        const size_t count = readCallback(buffer.data(), 1, static_cast<size_t>(room), &payload);
        QCOMPARE(int(count), expected);
        handed.append(buffer.constData(), static_cast<qsizetype>(count));
    }
    // The concatenated pieces must equal the data, and the offset must end at its size, so no byte
    // is skipped or repeated.
    QCOMPARE(handed, data);
    QCOMPARE(payload.offset, qint64(data.size()));
}

void TestDelivery::noSession()
{
    // The config is never opened, so all three overloads must reach the core and fail there with
    // the same message.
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

    // A real file is written so the path overload gets past opening it and reaches the session
    // check.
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

    // The two map-rule errors: no recipient in to, cc or bcc, and no address in from or sender.
    const QString noRecipient = mapPrefix + QStringLiteral("No recipients specified for the email");
    const QString noSender =
        mapPrefix + QStringLiteral("You must specify at least a 'From' (author) or 'Sender' email address");
    QTest::newRow("to only") << Roles{{EmailRecipient::to, {QStringLiteral("to@example.com")}}} << noSender;
    QTest::newRow("from only") << Roles{{EmailRecipient::from, {QStringLiteral("f@example.com")}}} << noRecipient;
    // An empty map lacks both, yet the error is the recipient one, so recipients are checked
    // before the sender.
    QTest::newRow("empty map") << Roles{} << noRecipient;
    // reply-to does not count as a sender, while the cc entry satisfies the recipient check.
    QTest::newRow("reply-to is no sender") << Roles{{EmailRecipient::replyto, {QStringLiteral("r@example.com")}},
                                                    {EmailRecipient::cc, {QStringLiteral("cc@example.com")}}}
                                           << noSender;
    // Roles present with empty lists count as absent.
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
    // With several from addresses and no sender, the first one supplies MAIL FROM.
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
    // The envelope comes from the map; the config's configured sender does not appear in MAIL
    // FROM.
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
    // An empty message is accepted and arrives empty.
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

    // 20 MiB is 20971520 bytes, so messageKb is 20480. The message is built before the peak is
    // reset, so it already counts in before.
    const QByteArray message = largeMessage(20 * 1024 * 1024);
    const qint64 messageKb = message.size() / 1024;
    // Resetting the peak just before sending lets the growth in VmHWM, the peak resident size,
    // measure only what sendSmtp allocates.
    const bool measured = resetPeakMemory();
    const qint64 before = statusKb("VmHWM");
    EmailHelper::sendSmtp(config, message, QStringLiteral("s@example.com"), {QStringLiteral("to@example.com")});
    const qint64 growth = statusKb("VmHWM") - before;

    const QList<SmtpTestServer::Message> received = server.messages();
    QCOMPARE(received.size(), 1);
    QVERIFY(received.first().data == message);

    // The skip comes after the delivery checks, so delivery is still verified where memory cannot
    // be measured.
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
    // Three distinct messages, to to1, to2 and to3, go through the same opened config. The server
    // must record them in sending order.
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
    // A single connection shows the session keeps the connection open between sendSmtp calls.
    QCOMPARE(server.connectionCount(), 1);
}

void TestDelivery::failuresAreClassified_data()
{
    // An empty list leaves the server unstarted, so the config keeps the closed port.
    QTest::addColumn<QStringList>("steps"); // none: nothing listens
    QTest::addColumn<int>("scope");
    QTest::addColumn<int>("phase"); // -1: in the data or after it, as the server's drop meets it
    QTest::addColumn<int>("replyCode");
    QTest::addColumn<QString>("replyText");
    QTest::addColumn<QString>("detail"); // what the message says after the perform prefix

    // The enum values are cast to int so they fit the int columns; the test casts the failure's
    // values the same way when comparing.
    const int session = SmtpFailure::Session;
    const int message = SmtpFailure::Message;
    const int connect = SmtpFailure::Connect;
    const int mail = SmtpFailure::Mail;
    const int rcpt = SmtpFailure::Rcpt;
    const int data = SmtpFailure::Data;
    const int afterData = SmtpFailure::AfterData;
    // clang-format off
    QTest::newRow("nothing listening") << QStringList() << session << connect << 0 << QString()
                                       << "libcurl : (7)  -> Failed to connect to 127.0.0.1 port ";
    // The detail is compared as a prefix only, because the connect error goes on with the port
    // number. The 2 seconds come from the stall timeout set in the test.
    QTest::newRow("no greeting") << QStringList{QStringLiteral("GREETING #1: silent")} << session << connect << 0 << QString()
                                 << "libcurl : (28)  -> No greeting from the server within 2 seconds";
    // A 421 greeting gives libcurl code 8, keeps the reply code and text, and ends the session.
    QTest::newRow("421 greeting") << QStringList{QStringLiteral("GREETING #1: 421 4.3.2 Too busy")} << session << connect << 421
                                  << "4.3.2 Too busy" << "libcurl : (8)  -> ";
    QTest::newRow("no reply to RCPT") << QStringList{QStringLiteral("RCPT #1: silent")} << session << rcpt << 0 << QString()
                                      << "libcurl : (28)  -> No reply to RCPT within 2 seconds";
    // Both 421 and 530 at MAIL end the session, while 451 at MAIL and 550 at RCPT affect only the
    // message. Scope therefore does not follow the first digit alone.
    QTest::newRow("421 at MAIL") << QStringList{QStringLiteral("MAIL #1: 421 4.4.2 Idle too long")} << session << mail << 421
                                 << "4.4.2 Idle too long" << "libcurl : (55)  -> ";
    QTest::newRow("530 at MAIL") << QStringList{QStringLiteral("MAIL #1: 530 5.7.0 Authentication required")}
                                 << session << mail << 530 << "5.7.0 Authentication required" << "libcurl : (55)  -> ";
    QTest::newRow("451 at MAIL") << QStringList{QStringLiteral("MAIL #1: 451 4.3.0 Try later")} << message << mail << 451
                                 << "4.3.0 Try later" << "libcurl : (55)  -> ";
    QTest::newRow("550 at RCPT") << QStringList{QStringLiteral("RCPT #1: 550 5.1.1 No such user")} << message << rcpt << 550
                                 << "5.1.1 No such user" << "libcurl : (55)  -> ";
    QTest::newRow("554 at DATA") << QStringList{QStringLiteral("DATA #1: 554 5.5.1 No valid recipients")} << message << data
                                 << 554 << "5.5.1 No valid recipients" << "libcurl : (55)  -> ";
    // The "|" separates the lines of a multi-line reply. replyText joins each line's text with a
    // space and drops the repeated code, giving "5.3.4 Message too big 5.3.4 Limit is 1 kB".
    QTest::newRow("552 after the data, two lines")
        << QStringList{QStringLiteral("DOT #1: 552-5.3.4 Message too big|552 5.3.4 Limit is 1 kB")} << message << afterData << 552
        << "5.3.4 Message too big 5.3.4 Limit is 1 kB" << "libcurl : (8)  -> ";
    // Phase -1 accepts Data or AfterData, depending on when libcurl notices the drop. The detail
    // is only checked up to libcurl's code.
    QTest::newRow("dropped in the data") << QStringList{QStringLiteral("BODY #1: drop")} << session << -1 << 0 << QString()
                                         << "libcurl : (";
    // The 3 seconds are the final-reply timeout, which applies only to the reply after the data.
    QTest::newRow("no reply after the data") << QStringList{QStringLiteral("DOT #1: silent")} << session << afterData << 0 << QString()
                                             << "libcurl : (28)  -> No reply to the end of the message data within 3 "
                                                "seconds";
    // clang-format on
}

void TestDelivery::failuresAreClassified()
{
    QFETCH(QStringList, steps);
    QFETCH(int, scope);
    QFETCH(int, phase);
    QFETCH(int, replyCode);
    QFETCH(QString, replyText);
    QFETCH(QString, detail);

    SmtpTestServer::Options options;
    options.steps = steps;
    // The same server for every row, the one that also serves the silences.
    options.scripted = true;
    SmtpTestServer server(options);
    // The config starts on a closed port; only rows with steps start the server and switch to its
    // port.
    SmtpConfig config(QStringLiteral("127.0.0.1"), SmtpTestServer::closedPort());
    // These two limits are the "2 seconds" and "3 seconds" named in the expected details.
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
        // endsSession must be true exactly when the scope is Session.
        QCOMPARE(int(failure.scope()), scope);
        QCOMPARE(failure.endsSession(), scope == SmtpFailure::Session);
        if (phase < 0)
            QVERIFY(failure.phase() == SmtpFailure::Data || failure.phase() == SmtpFailure::AfterData);
        else
            QCOMPARE(int(failure.phase()), phase);
        // Rows without a server reply expect code 0 and an empty text.
        QCOMPARE(failure.replyCode(), replyCode);
        QCOMPARE(failure.replyText(), replyText);
        // A failure counts as permanent exactly when the reply code is 500 or more; a silence or
        // drop, with code 0, never is.
        QCOMPARE(failure.isPermanent(), replyCode >= 500);
        QVERIFY2(failure.detail().startsWith(performFailed + detail), qPrintable(failure.detail()));
        // With a reply, the detail must end in "; server reply: code text", for example "; server
        // reply: 550 5.1.1 No such user". The reason is then "550 5.1.1 No such user". Without a
        // reply, neither holds, but the reason must still not be empty.
        const QString reply = QStringLiteral("; server reply: %1 %2").arg(replyCode).arg(replyText);
        QCOMPARE(failure.detail().endsWith(reply), replyCode != 0);
        QCOMPARE(failure.reason().isEmpty(), false);
        if (replyCode != 0)
            QCOMPARE(failure.reason(), QStringLiteral("%1 %2").arg(replyCode).arg(replyText));
    }
    // Ten seconds bound the 2 and 3 second waits plus connection setup.
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    // The curl handle survives every kind of failure, including those that end the session.
    QVERIFY(config.curl());
    if (steps.isEmpty())
        return;

    // The fault was for the first message only: the next one goes, on a
    // connection of its own, whatever the first one left behind (a late
    // reply would otherwise answer its first command).
    EmailHelper::sendSmtp(config, smallMessage(), QStringLiteral("s@example.com"), {QStringLiteral("a@example.com")});
    QCOMPARE(server.messages().size(), 1);
    QCOMPARE(server.connectionCount(), 2);
    // Closing the session after the failure and the retry must not hang on the server.
    timer.restart();
    config.closeSession();
    QVERIFY(timer.elapsed() < 5000);
}

void TestDelivery::lateReplyAfterTheDataIsWaitedFor()
{
    // Later than the stall limit: only the reply to the end of the data may
    // take longer (RFC 5321 section 4.5.3.2.6), and it is waited for.
    SmtpTestServer::Options options;
    // The reply to the first end of data comes 3 s late, longer than the 1 s stall limit set
    // below.
    options.steps = {QStringLiteral("DOT #1: after 3 s: 250 2.0.0 Ok: queued late")};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config;
    // The stall limit is set before openOn, which opens the session.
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
    // 16 MiB is far more than the socket buffers can hold while the server reads nothing.
    const QByteArray message = largeMessage(16 * 1024 * 1024);
    QElapsedTimer timer;
    timer.start();
    const QString error = failureOf([&] {
        EmailHelper::sendSmtp(config, message, QStringLiteral("s@example.com"), {QStringLiteral("a@example.com")});
    });
    // The detail names the stall limit of 2 seconds set above.
    QCOMPARE(error, performFailed + QStringLiteral("libcurl : (28)  -> The server took no message data for 2 seconds"));
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    timer.restart();
    config.closeSession();
    QVERIFY(timer.elapsed() < 5000);
}

void TestDelivery::dataPhaseLastsWhileTheServerReads_data()
{
    QTest::addColumn<QString>("mode"); // the server's; the client's transport follows
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("error"); // after the perform prefix; empty: the message goes

    // The kernel takes the whole message at once, far more than the server
    // reads in the final reply's wait: the data phase lasts while it reads.
    QTest::newRow("slow reader") << "clear" << 500 * 1000 << "BODY: read 100000 bytes/s" << QString();
    // The kernel holds TLS records: they go as the server reads.
    QTest::newRow("slow reader over STARTTLS") << "starttls" << 1000 * 1000 << "BODY: read 200000 bytes/s" << QString();
    // The server reads nothing for longer than the stall limit, then all of
    // it: the transfer fails as stalled, and the end of the data, held
    // back, never reaches the server, which therefore accepts nothing.
    QTest::newRow("reader pauses past the stall limit")
        << "clear" << 300 * 1000 << "BODY: after 4 s: read 200000 bytes/s"
        << "libcurl : (28)  -> The server took no message data for 1 seconds";
}

// The transport follows the server's mode: start_tls for "starttls", clear otherwise. With a 1 s
// stall and 2 s final limit, 500 kB read at 100000 bytes/s takes about 5 s, and 1000000 bytes at
// 200000 bytes/s also about 5 s, yet both must go. The pausing row waits 4 s, past the 1 s stall,
// and must fail.
void TestDelivery::dataPhaseLastsWhileTheServerReads()
{
    QFETCH(QString, mode);
    QFETCH(int, size);
    QFETCH(QString, step);
    QFETCH(QString, error);

    SmtpTestServer::Options options;
    options.mode = mode;
    options.certFile = m_certificates.serverCert();
    options.keyFile = m_certificates.serverKey();
    options.steps = {step};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config(QStringLiteral("127.0.0.1"), server.port(),
                      mode == QLatin1String("starttls") ? EmailTransport::start_tls : EmailTransport::clear);
    config.setCACertFile(m_certificates.caFile());
    config.setStallTimeout(1);
    config.setFinalReplyTimeout(2);
    config.setSender(QStringLiteral("configured@example.com"));
    config.openSession();

    // The size column chooses how much data the slow reader has to drain.
    const QByteArray message = largeMessage(size);
    const QString failure = failureOf([&] {
        EmailHelper::sendSmtp(config, message, QStringLiteral("s@example.com"), {QStringLiteral("a@example.com")});
    });
    // An empty error column means the transfer must succeed and arrive unchanged.
    if (error.isEmpty()) {
        QCOMPARE(failure, QString());
        const QList<SmtpTestServer::Message> received = server.messages();
        QCOMPARE(received.size(), 1);
        QVERIFY(received.first().data == message);
        return;
    }
    QCOMPARE(failure, performFailed + error);
    // Once the server has read what the kernel held and the connection's end.
    QVERIFY(waitForLog(server, QStringLiteral("^C1 close$"), 20000));
    QVERIFY(server.messages().isEmpty());
}

void TestDelivery::finalReplyIsKept_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("reply"); // lastReply() after the transfer
    QTest::addColumn<QString>("error"); // after the perform prefix; empty: the message goes

    // The steps act on the second end of data (#2). The first transfer, sent beforehand, gets the
    // server's ordinary 250 reply.
    QTest::newRow("queued") << "DOT #2: 250 2.0.0 Ok: queued as 4Fx7QJ2mZ1z9"
                            << "250 2.0.0 Ok: queued as 4Fx7QJ2mZ1z9" << QString();
    // A two-line final reply is kept joined on one line: the first code, then each line's text
    // separated by spaces.
    QTest::newRow("two lines") << "DOT #2: 250-2.0.0 Ok|250 2.0.0 queued as 7Y3"
                               << "250 2.0.0 Ok 2.0.0 queued as 7Y3" << QString();
    // On refusal, lastReply ends up empty: the earlier 250 is cleared, and the failing reply is
    // not kept there but appears in the detail.
    QTest::newRow("refused after the data")
        << "DOT #2: 550 5.7.1 Message content rejected" << QString()
        << "libcurl : (8)  -> refused after the message data; server reply: 550 5.7.1 Message content rejected";
    QTest::newRow("refused at RCPT") << "RCPT #2: 550 5.1.1 No such user" << QString()
                                     << "libcurl : (55)  -> RCPT failed: 550; server reply: 550 5.1.1 No such user";
}

void TestDelivery::finalReplyIsKept()
{
    QFETCH(QString, step);
    QFETCH(QString, reply);
    QFETCH(QString, error);

    SmtpTestServer::Options options;
    options.steps = {step};
    options.scripted = true;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config;
    openOn(config, server);
    // No transfer has happened yet, so there is no reply.
    QCOMPARE(config.lastReply(), QString());
    // What the previous transfer got back does not stay.
    EmailHelper::sendSmtp(config, smallMessage(), QStringLiteral("s@example.com"), {QStringLiteral("b@example.com")});
    QVERIFY(config.lastReply().startsWith(QLatin1String("250 ")));

    const QString failure = failureOf([&] {
        EmailHelper::sendSmtp(config, smallMessage(), QStringLiteral("s@example.com"),
                              {QStringLiteral("a@example.com")});
    });
    QCOMPARE(failure, error.isEmpty() ? QString() : performFailed + error);
    // lastReply reflects only the second transfer.
    QCOMPARE(config.lastReply(), reply);
}

void TestDelivery::stopEndsTheTransferBeforeTheEndOfData_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("transport");
    QTest::addColumn<bool>("login");
    QTest::addColumn<int>("size");       // of the message
    QTest::addColumn<QString>("marker"); // the stop comes once the server's log holds it...
    QTest::addColumn<int>("delay");      // ...and this many milliseconds later; -1: before the transfer
    QTest::addColumn<bool>("accepted");  // the transfer ends with the message accepted
    QTest::addColumn<bool>("again");     // a second transfer then goes

    const int clear = EmailTransport::clear;
    // Small messages are 2000 bytes, so those rows stop before any data is sent.
    const int small = 2000;
    // clang-format off
    QTest::newRow("before the transfer") << QStringList() << "clear" << clear << false << small << QString() << -1
                                         << false << true;
    // Connect is silent and no marker is awaited; the stop comes 500 ms after the thread starts.
    // No second transfer is tried in this row.
    QTest::newRow("connection") << QStringList{QStringLiteral("CONNECT: silent")} << "clear" << clear << false
                                << small << QString() << 500 << false << false;
    // Implicit TLS uses the submission transport; the stop comes 100 ms after the connection is
    // logged, during a silent handshake.
    QTest::newRow("TLS handshake") << QStringList{QStringLiteral("TLS #1: silent")} << "implicit"
                                   << int(EmailTransport::submission) << false << small << "^C1 connect$" << 100
                                   << false << true;
    // Each silent-step row waits for its log marker, then stops 100 ms later, so the stop lands
    // while that phase is waiting.
    QTest::newRow("greeting") << QStringList{QStringLiteral("GREETING #1: silent")} << "clear" << clear << false
                              << small << "^C1 connect$" << 100 << false << true;
    QTest::newRow("EHLO") << QStringList{QStringLiteral("EHLO #1: silent")} << "clear" << clear << false << small
                          << "^C1 EHLO " << 100 << false << true;
    // Only this row logs in, so only it reaches the AUTH step; the server and client are given
    // matching account settings.
    QTest::newRow("AUTH") << QStringList{QStringLiteral("AUTH #1: silent")} << "clear" << clear << true << small
                          << "^C1 AUTH " << 100 << false << true;
    QTest::newRow("MAIL") << QStringList{QStringLiteral("MAIL #1: silent")} << "clear" << clear << false << small
                          << "^C1 MAIL " << 100 << false << true;
    QTest::newRow("RCPT") << QStringList{QStringLiteral("RCPT #1: silent")} << "clear" << clear << false << small
                          << "^C1 RCPT " << 100 << false << true;
    QTest::newRow("DATA") << QStringList{QStringLiteral("DATA #1: silent")} << "clear" << clear << false << small
                          << "^C1 DATA$" << 100 << false << true;
    // The kernel's queue is full: libcurl waits to hand over the next block.
    QTest::newRow("data blocks") << QStringList{QStringLiteral("BODY #1: silent")} << "clear" << clear << false
                                 << 16 * 1024 * 1024 << "^C1 DATA$" << 500 << false << true;
    // Every byte is in the kernel, the server still reading: the end of the
    // data is held back.
    QTest::newRow("end of the data held back") << QStringList{QStringLiteral("BODY #1: read 200000 bytes/s")}
                                               << "clear" << clear << false << 1000 * 1000 << "^C1 DATA$" << 1000
                                               << false << true;
    // The end of the data is out: its reply is waited for.
    QTest::newRow("reply to the end of the data")
        << QStringList{QStringLiteral("DOT #1: after 3 s: 250 2.0.0 Ok: queued as L8")} << "clear" << clear << false
        << small << "^C1 accepted$" << 0 << true << true;
    // clang-format on
}

void TestDelivery::stopEndsTheTransferBeforeTheEndOfData()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, mode);
    QFETCH(int, transport);
    QFETCH(bool, login);
    QFETCH(int, size);
    QFETCH(QString, marker);
    QFETCH(int, delay);
    QFETCH(bool, accepted);
    QFETCH(bool, again);

    SmtpTestServer::Options options;
    options.steps = steps;
    options.mode = mode;
    options.scripted = true;
    options.certFile = m_certificates.serverCert();
    options.keyFile = m_certificates.serverKey();
    // Credentials are given to the server only for the login row.
    if (login)
        options.auth = QStringLiteral("mailer:s3cret");
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config(QStringLiteral("127.0.0.1"), server.port(), EmailTransport::Transport(transport));
    config.setCACertFile(m_certificates.caFile());
    if (login) {
        config.setAuthenticationMode(EmailAuthMode::plain);
        config.setUser(QStringLiteral("mailer"));
        config.setPrefixedPassword(QStringLiteral("Cs3cret"));
    }
    // Every wait far longer than the test.
    config.setStallTimeout(300);
    config.setSender(QStringLiteral("configured@example.com"));
    // A negative delay means the stop is already requested before the transfer starts.
    std::atomic<bool> stop{delay < 0};
    // The callback only reads the atomic flag, which the requester thread sets while sendSmtp runs
    // on this thread.
    config.setStopRequest([&stop] { return stop.load(); });
    config.openSession();

    // The stop comes from another thread, as the service's signals do.
    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> requestedAt{0};
    std::thread requester;
    if (delay >= 0) {
        // The requester waits for the marker so that the stop lands in the intended phase. It then
        // sleeps delay ms, records the time and sets the flag.
        requester = std::thread([&] {
            if (!marker.isEmpty())
                waitForLog(server, marker, 20000);
            QThread::msleep(static_cast<unsigned long>(delay));
            // The time is stored before the flag is set, so latency is never measured from a point
            // after the stop.
            requestedAt = clock.elapsed();
            stop = true;
        });
    }
    const QByteArray message = largeMessage(size);
    QString error;
    int scope = -1;
    try {
        EmailHelper::sendSmtp(config, message, QStringLiteral("s@example.com"), {QStringLiteral("a@example.com")});
    } catch (SmtpFailure& failure) {
        error = failure.detail();
        scope = failure.scope();
        QVERIFY(failure.endsSession());
        QCOMPARE(failure.replyCode(), 0);
    }
    // With a negative delay, requestedAt stays 0, so latency is the whole transfer time.
    const qint64 latency = clock.elapsed() - requestedAt;
    // Joined before any check returns, so the thread never outlives the locals it captures by
    // reference.
    if (requester.joinable())
        requester.join();
    QVERIFY(stop);
    qInfo("%s: the transfer ended %lld ms after the stop request", QTest::currentDataTag(), latency);

    if (accepted) {
        QCOMPARE(error, QString());
        // The reply came 3 seconds after the end of the data.
        QVERIFY2(latency > 2000, qPrintable(QString::number(latency)));
        QCOMPARE(config.lastReply(), QStringLiteral("250 2.0.0 Ok: queued as L8"));
        QCOMPARE(server.messages().size(), 1);
    } else {
        QCOMPARE(scope, int(SmtpFailure::Stopped));
        QCOMPARE(error,
                 performFailed
                     + QStringLiteral("libcurl : (42)  -> Stopped on request before the message data was complete: "
                                      "the message stays to be sent"));
        // The stop must take effect within 2 s, far below the 300 s stall limit.
        QVERIFY2(latency < 2000, qPrintable(QString::number(latency)));
        // Whatever the server still reads of it, the message never ends.
        if (steps.join(QLatin1Char(' ')).contains(QLatin1String(": read ")))
            QVERIFY(waitForLog(server, QStringLiteral("^C1 close$"), 20000));
        QVERIFY(server.messages().isEmpty());
        // A stop already requested before the transfer opens no connection at all.
        if (delay < 0)
            QCOMPARE(server.connectionCount(), 0);
    }
    if (!again)
        return;
    // Clearing the flag lets the same config send again. When the first message was accepted, the
    // server then holds two messages.
    stop = false;
    EmailHelper::sendSmtp(config, smallMessage(), QStringLiteral("s@example.com"), {QStringLiteral("b@example.com")});
    QCOMPARE(server.messages().size(), accepted ? 2 : 1);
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
    // The file is confirmed absent, and this failed open's error string is the text the path
    // overload is expected to report after its prefix.
    QVERIFY(!absent.open(QIODevice::ReadOnly | QIODevice::ExistingOnly));
    QCOMPARE(failureOf([&] { EmailHelper::sendSmtp(config, missing, addressing.map()); }),
             pathPrefix + absent.errorString());
}

void TestDelivery::envelopeNeedingSmtpUtf8_data()
{
    QTest::addColumn<bool>("offered");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("recipient");
    // The address the refusal names; empty when the message goes.
    QTest::addColumn<QString>("refused");
    // Both local parts contain non-ASCII characters.
    const QString jorg = QStringLiteral("j\u00f6rg@example.com");
    const QString zoe = QStringLiteral("zo\u00eb@example.com");
    // Without SMTPUTF8, the refusal names the non-ASCII address, whether it is the sender or the
    // recipient.
    QTest::newRow("sender's local part, not offered") << false << jorg << "to@example.com" << jorg;
    QTest::newRow("recipient's local part, not offered") << false << "s@example.com" << zoe << zoe;
    // The domain goes as its A-label, whatever the locale.
    QTest::newRow("domain only, not offered")
        << false << "s@example.com" << QStringLiteral("to@ex\u00e4mple.com") << QString();
    QTest::newRow("sender's local part, offered") << true << jorg << "to@example.com" << QString();
    QTest::newRow("recipient's local part, offered") << true << "s@example.com" << zoe << QString();
}

// An envelope address whose local part is not ASCII goes only to a server
// that offers SMTPUTF8, declared in MAIL (libcurl's doing); elsewhere the
// message is refused for good before MAIL, and the session goes on.
void TestDelivery::envelopeNeedingSmtpUtf8()
{
    QFETCH(bool, offered);
    QFETCH(QString, sender);
    QFETCH(QString, recipient);
    QFETCH(QString, refused);
    SmtpTestServer::Options options;
    // The server leaves SMTPUTF8 out of the extensions it offers.
    if (!offered)
        options.without = QStringList{QStringLiteral("SMTPUTF8")};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config;
    openOn(config, server);
    if (!refused.isEmpty()) {
        try {
            EmailHelper::sendSmtp(config, smallMessage(), sender, {recipient});
            QFAIL("sent");
        } catch (const SmtpFailure& failure) {
            // A permanent refusal that keeps the session; the detail carries the core prefix and
            // the reason is the same line without it.
            QVERIFY(failure.isPermanent());
            QVERIFY(!failure.endsSession());
            const QString line = QStringLiteral("The envelope address %1 is not ASCII and the server does not "
                                                "offer SMTPUTF8 (RFC 6531): the message cannot go through it")
                                     .arg(refused);
            QCOMPARE(failure.detail(), corePrefix + line);
            QCOMPARE(failure.reason(), line);
        }
        QCOMPARE(server.messages().size(), 0);
        // The session goes on, on the connection that told the extensions.
        EmailHelper::sendSmtp(config, smallMessage(), QStringLiteral("s@example.com"),
                              {QStringLiteral("to@example.com")});
        QCOMPARE(server.messages().size(), 1);
        QCOMPARE(server.connectionCount(), 1);
        return;
    }
    EmailHelper::sendSmtp(config, smallMessage(), sender, {recipient});
    const QList<SmtpTestServer::Message> received = server.messages();
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.first().data, smallMessage());
    QCOMPARE(received.first().mailFrom, sender);
    // MAIL carries the SMTPUTF8 parameter exactly when the server offers it.
    QCOMPARE(received.first().mailParameters.contains(QStringLiteral("SMTPUTF8")), offered);
    // Only the domain-only row reaches this branch without the extension, and its recipient
    // arrives with the A-label domain. With the extension, the recipient is recorded as given.
    if (!offered)
        QCOMPARE(received.first().recipients, QStringList{QStringLiteral("to@xn--exmple-cua.com")});
    else
        QCOMPARE(received.first().recipients, QStringList{recipient});
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestDelivery)
#include "tst_delivery.moc"
