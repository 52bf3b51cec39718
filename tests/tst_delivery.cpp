#include <EmailHelper.h>
#include <Exception.h>
#include <SmtpConfig.h>
#include <callbacks.h>

#include <FailureOf.h>
#include <SmtpTestServer.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using Roles = QMap<int, QStringList>;
Q_DECLARE_METATYPE(Roles)

namespace {

const QString corePrefix =
    QStringLiteral("EmailHelper::sendSmtp(CURL*, const QByteArray&, const QString&, const QStringList&) -> ");
const QString mapPrefix =
    QStringLiteral("void EmailHelper::sendSmtp(SmtpConfig&, const QByteArray&, FullEmailAddress&, const RecipientsMap&) -> ");
const QString pathPrefix =
    QStringLiteral("void EmailHelper::sendSmtp(SmtpConfig&, const QString&, const EmailAddressing&) -> ");
const QString performFailed = corePrefix + QStringLiteral("libcurl function curl_easy_perform(pCurl) failed: ");

// A recipients map that owns its lists, as the configuration does.
class OwnedMap
{
public:
    explicit OwnedMap(const Roles& roles)
    {
        for (auto it = roles.begin(); it != roles.end(); ++it) {
            auto* list = new QList<FullEmailAddress*>;
            for (const QString& text : it.value())
                list->append(new FullEmailAddress(text));
            map.insert(EmailRecipient::Recipient(it.key()), list);
        }
    }

    RecipientsMap map;

private:
    RecipientsMapGuard m_release{map};
};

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
    void refusedRecipientFailsAndSessionGoesOn();
    void refusedDataFails();
    void connectionDroppedInData();
    void serverNotListening();
    void hungServer_data();
    void hungServer();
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

    const OwnedMap owned(Roles{{EmailRecipient::from, {QStringLiteral("f@example.com")}},
                               {EmailRecipient::to, {QStringLiteral("to@example.com")}}});
    QCOMPARE(failureOf([&] { EmailHelper::sendSmtp(config, QByteArray("x\r\n"), owned.map); }), expected);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("message.eml"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("Subject: x\r\n\r\n");
    file.close();
    QCOMPARE(failureOf([&] { EmailHelper::sendSmtp(config, path, owned.map); }), expected);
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
    const OwnedMap owned(roles);
    QCOMPARE(failureOf([&] { EmailHelper::sendSmtp(config, QByteArray("x\r\n"), owned.map); }), error);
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
    QTest::newRow("empty sender list")
        << Roles{{EmailRecipient::sender, {}},
                 {EmailRecipient::from, {QStringLiteral("f@example.com")}},
                 {EmailRecipient::cc, {QStringLiteral("c@example.com")}}}
        << "f@example.com" << QStringList{QStringLiteral("c@example.com")};
    QTest::newRow("to, cc then bcc")
        << Roles{{EmailRecipient::from, {QStringLiteral("f@example.com")}},
                 {EmailRecipient::replyto, {QStringLiteral("r@example.com")}},
                 {EmailRecipient::bcc, {QStringLiteral("d@example.com"), QStringLiteral("a@example.com")}},
                 {EmailRecipient::cc, {QStringLiteral("c@example.com")}},
                 {EmailRecipient::to, {QStringLiteral("a@example.com")}}}
        << "f@example.com"
        << QStringList{QStringLiteral("a@example.com"), QStringLiteral("c@example.com"), QStringLiteral("d@example.com")};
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
    const OwnedMap owned(roles);
    const QByteArray message = smallMessage();
    EmailHelper::sendSmtp(config, message, owned.map);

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
    QTest::newRow("no final line end") << QByteArray("Subject: x\r\n\r\nlast") << QByteArray("Subject: x\r\n\r\nlast\r\n");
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
    QVERIFY2(growth < limit, qPrintable(QStringLiteral("peak grew by %1 kB for a %2 kB message").arg(growth).arg(messageKb)));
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

void TestDelivery::refusedRecipientFailsAndSessionGoesOn()
{
    SmtpTestServer::Options options;
    options.refusedRecipients = {QStringLiteral("refused@example.com")};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config;
    openOn(config, server);

    const QString error = failureOf([&] {
        EmailHelper::sendSmtp(config, smallMessage(), QStringLiteral("s@example.com"),
                              {QStringLiteral("a@example.com"), QStringLiteral("refused@example.com")});
    });
    QVERIFY2(error.startsWith(performFailed + QStringLiteral("libcurl : (55)  -> ")), qPrintable(error));
    QVERIFY(server.messages().isEmpty());

    EmailHelper::sendSmtp(config, smallMessage(), QStringLiteral("s@example.com"), {QStringLiteral("a@example.com")});
    const QList<SmtpTestServer::Message> received = server.messages();
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.first().recipients, QStringList{QStringLiteral("a@example.com")});
}

void TestDelivery::refusedDataFails()
{
    SmtpTestServer::Options options;
    options.refuseData = true;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config;
    openOn(config, server);
    const QString error = failureOf([&] {
        EmailHelper::sendSmtp(config, smallMessage(), QStringLiteral("s@example.com"), {QStringLiteral("a@example.com")});
    });
    QVERIFY2(error.startsWith(performFailed), qPrintable(error));
    QVERIFY(config.curl());
}

void TestDelivery::connectionDroppedInData()
{
    SmtpTestServer::Options options;
    options.behaviour = QStringLiteral("close-in-data");
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config;
    config.setStallTimeout(10);
    openOn(config, server);
    // Larger than the socket buffers, so that the drop meets the upload.
    const QByteArray message = largeMessage(4 * 1024 * 1024);
    const QString error = failureOf([&] {
        EmailHelper::sendSmtp(config, message, QStringLiteral("s@example.com"), {QStringLiteral("a@example.com")});
    });
    QVERIFY2(error.startsWith(performFailed), qPrintable(error));
    QVERIFY(config.curl());
    QElapsedTimer timer;
    timer.start();
    config.closeSession();
    QVERIFY(timer.elapsed() < 5000);
}

void TestDelivery::serverNotListening()
{
    SmtpConfig config(QStringLiteral("127.0.0.1"), SmtpTestServer::closedPort());
    config.setSender(QStringLiteral("configured@example.com"));
    config.openSession();
    const QString error = failureOf([&] {
        EmailHelper::sendSmtp(config, smallMessage(), QStringLiteral("s@example.com"), {QStringLiteral("a@example.com")});
    });
    QVERIFY2(error.startsWith(performFailed + QStringLiteral("libcurl : (7)  -> Failed to connect to 127.0.0.1 port ")),
             qPrintable(error));
    QVERIFY(config.curl());
}

void TestDelivery::hungServer_data()
{
    QTest::addColumn<QString>("behaviour");
    QTest::newRow("silent after accepting") << "hang";
    QTest::newRow("silent after the data") << "hang-in-data";
}

void TestDelivery::hungServer()
{
    QFETCH(QString, behaviour);
    const int stall = 2;
    SmtpTestServer::Options options;
    options.behaviour = behaviour;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config;
    config.setStallTimeout(stall);
    openOn(config, server);

    QElapsedTimer timer;
    timer.start();
    const QString error = failureOf([&] {
        EmailHelper::sendSmtp(config, smallMessage(), QStringLiteral("s@example.com"), {QStringLiteral("a@example.com")});
    });
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(error.startsWith(performFailed + QStringLiteral("libcurl : (28)  -> ")), qPrintable(error));
    QVERIFY2(elapsed >= stall * 1000 - 200 && elapsed < stall * 1000 + 5000, qPrintable(QString::number(elapsed)));

    // The next attempt fails the same way rather than blocking, and the
    // session closes within the limit (a QUIT may still wait for its reply).
    timer.restart();
    QVERIFY(!failureOf([&] {
                 EmailHelper::sendSmtp(config, smallMessage(), QStringLiteral("s@example.com"),
                                       {QStringLiteral("a@example.com")});
             }).isEmpty());
    QVERIFY(timer.elapsed() < stall * 1000 + 5000);
    timer.restart();
    config.closeSession();
    QVERIFY(timer.elapsed() < stall * 1000 + 5000);
    config.openSession();
    QVERIFY(config.curl());
}

void TestDelivery::messageFromFile()
{
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpConfig config;
    openOn(config, server);
    const OwnedMap owned(Roles{{EmailRecipient::from, {QStringLiteral("f@example.com")}},
                               {EmailRecipient::bcc, {QStringLiteral("hidden@example.com")}}});

    // Sent as stored: its Bcc field stays, nothing is parsed.
    const QString path = QStringLiteral(TEST_DATA_DIR "/delivery/stored-with-bcc.eml");
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    QVERIFY(stored.contains("\r\nBcc: "));
    EmailHelper::sendSmtp(config, path, owned.map);
    const QList<SmtpTestServer::Message> received = server.messages();
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.first().data, stored);
    QCOMPARE(received.first().recipients, QStringList{QStringLiteral("hidden@example.com")});

    const QString missing = QStringLiteral(TEST_DATA_DIR "/delivery/missing.eml");
    QFile absent(missing);
    QVERIFY(!absent.open(QIODevice::ReadOnly | QIODevice::ExistingOnly));
    QCOMPARE(failureOf([&] { EmailHelper::sendSmtp(config, missing, owned.map); }), pathPrefix + absent.errorString());
}

QTEST_GUILESS_MAIN(TestDelivery)
#include "tst_delivery.moc"
