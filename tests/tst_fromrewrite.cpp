// The author's identity through the real program: a relay that lets the
// login send only as itself (as Microsoft 365 does), the hint that a refusal
// of the author's From gets, the DMARC mode against a DNS server on
// loopback, and the keys' values that refuse a configuration.

#include "DnsTestServer.h"
#include "ProgramRunner.h"
#include "ServiceDir.h"
#include "SmtpTestServer.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTest>
#include <QUdpSocket>

#include <gmime/gmime.h>

#include <csignal>

namespace {

const QString Login = QStringLiteral("quillpost@example.org");
// Arguments placed before the configuration path for a single pass;
// badValuesRefuseTheConfiguration also runs the program with --check-config in their place.
const QStringList OnePass{QStringLiteral("-o"), QStringLiteral("1"), QStringLiteral("-d"), QStringLiteral("1")};

QByteArray outsideAuthor(const QByteArray& subject,
                         const QByteArray& author = "Martin Leroy <martin.leroy@outside.test>")
{
    return "From: " + author
        + "\r\n"
          "To: Claire <claire@example.net>\r\n"
          "Subject: "
        + subject
        + "\r\n"
          "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\n"
          "Message-ID: <"
        + subject.toLower() + "@outside.test>\r\n"
        + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nThe text.\r\n";
}

// A single pass of the program on this service's configuration, with a 120000 ms (two minute)
// limit on the run.
ProgramRunner::Result runOnce(const ServiceDir& service)
{
    return ProgramRunner::run(OnePass + QStringList{service.configPath()}, ProgramRunner::environment(), 120000);
}

// Returns the decoded, trimmed value of one header, or an empty QString when parsing fails or the
// header is absent. The parsed message, the parser and the stream are each unreferenced before
// returning.
QString headerValue(const QByteArray& message, const char* name)
{
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.constData(), size_t(message.size()));
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
    QString value;
    if (parsed) {
        if (const char* raw = g_mime_object_get_header(GMIME_OBJECT(parsed), name)) {
            // Decodes RFC 2047 encoded words so that comparisons see plain text; a plain ASCII
            // value comes back unchanged.
            char* decoded = g_mime_utils_header_decode_text(nullptr, raw);
            value = QString::fromUtf8(decoded).trimmed();
            g_free(decoded);
        }
        g_object_unref(parsed);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return value;
}

} // namespace

// Each slot is a Qt Test case, and a slot ending in _data supplies the rows for the slot of the
// same name without that suffix.
class TestFromRewrite : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void relayThatSendsOnlyAsTheLogin_data();
    void relayThatSendsOnlyAsTheLogin();
    void refusalPointsAtTheSetting();
    void dmarcModeThroughTheProgram();
    void wrappedEightBitNeeds8BitMime_data();
    void wrappedEightBitNeeds8BitMime();
    void badValuesRefuseTheConfiguration_data();
    void badValuesRefuseTheConfiguration();
    void reloadWithABadValueChangesNothing();
};

// Runs once before every other slot, because the parsing in headerValue needs GMime initialised.
void TestFromRewrite::initTestCase()
{
    g_mime_init();
}

// Rows cover the always mode in both styles and the foreign mode in the header style only.
void TestFromRewrite::relayThatSendsOnlyAsTheLogin_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("style");
    QTest::newRow("always, header") << "always"
                                    << "header";
    QTest::newRow("foreign, header") << "foreign"
                                     << "header";
    QTest::newRow("always, wrap") << "always"
                                  << "wrap";
}

// The relay accepts only Login as sender. Both messages must arrive: the outside author's message
// rewritten, and the one already from Login accepted as it is.
void TestFromRewrite::relayThatSendsOnlyAsTheLogin()
{
    QFETCH(QString, mode);
    QFETCH(QString, style);
    SmtpTestServer::Options options;
    options.sendAs = Login;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceDir service;
    QVERIFY(service.isValid());
    QVERIFY(service.configure(server.port(),
                              {{QStringLiteral("fromRewrite"), mode}, {QStringLiteral("fromRewriteStyle"), style}}));
    QVERIFY(service.add("outside.eml", outsideAuthor("Outside")));
    // The mailbox's own message keeps its From under foreign.
    QVERIFY(service.add("own.eml", outsideAuthor("Own", "Quillpost Test <quillpost@example.org>")));

    const ProgramRunner::Result result = runOnce(service);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
    QVERIFY(server.waitForMessages(2));
    QByteArray outside;
    // The match is case-sensitive, so the Own message, whose Message-ID holds the lowercase
    // outside.test, is not taken for the Outside one.
    for (const SmtpTestServer::Message& message : server.messages()) {
        if (message.data.contains("Outside"))
            outside = message.data;
    }
    QVERIFY(!outside.isEmpty());
    // The header style keeps the author's name with "via" and the login's name, sends from the
    // login's address, and saves the old value in Original-From. The wrap style sends from the
    // login and attaches the original as message/rfc822.
    if (style == QLatin1String("header")) {
        QCOMPARE(headerValue(outside, "From"),
                 QStringLiteral("Martin Leroy via Quillpost Test <quillpost@example.org>"));
        QCOMPARE(headerValue(outside, "Original-From"), QStringLiteral("Martin Leroy <martin.leroy@outside.test>"));
    } else {
        QCOMPARE(headerValue(outside, "From"), QStringLiteral("Quillpost Test <quillpost@example.org>"));
        QVERIFY(outside.contains("Content-Type: message/rfc822"));
    }
    // Both styles point Reply-To at the author, so replies go to the author and not to the login.
    QCOMPARE(headerValue(outside, "Reply-To"), QStringLiteral("Martin Leroy <martin.leroy@outside.test>"));
    // The badge shows the author.
    QVERIFY(outside.mid(outside.indexOf("\r\n\r\n")).contains("Martin Leroy <martin.leroy@outside.test>"));
}

// No fromRewrite key is set, so the outside From reaches the relay unchanged and is refused. The
// run must exit with 4 and give the hint both on stderr and in the note written to failedDir,
// which is set to refusedPath.
void TestFromRewrite::refusalPointsAtTheSetting()
{
    SmtpTestServer::Options options;
    options.sendAs = Login;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceDir service;
    QVERIFY(service.isValid());
    QVERIFY(service.configure(server.port(), {{QStringLiteral("failedDir"), service.refusedPath()}}));
    QVERIFY(service.add("outside.eml", outsideAuthor("Outside")));

    const ProgramRunner::Result result = runOnce(service);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 4);
    QVERIFY2(result.err.contains(QLatin1String("550 5.7.60")), qPrintable(result.err));
    const QString hint = QStringLiteral("the setting fromRewrite makes the resending mailbox the sender");
    QVERIFY2(result.err.contains(hint), qPrintable(result.err));
    QString noteText;
    // The note is recognised by its "Reply: 550" line and not by its file name.
    for (const QString& name : QDir(service.refusedPath()).entryList(QDir::Files)) {
        QFile file(QDir(service.refusedPath()).filePath(name));
        if (file.open(QIODevice::ReadOnly)) {
            const QString text = QString::fromUtf8(file.readAll());
            if (text.contains(QLatin1String("Reply: 550")))
                noteText = text;
        }
    }
    QVERIFY2(noteText.contains(QLatin1String("Hint: ")) && noteText.contains(hint), qPrintable(noteText));
}

void TestFromRewrite::dmarcModeThroughTheProgram()
{
    // Only _dmarc.outside.test has a record, with p=reject, so the Enforced message's domain has a
    // policy and nopolicy.test has none.
    DnsTestServer dns({QStringLiteral("_dmarc.outside.test,v=DMARC1; p=reject")});
    QVERIFY2(dns.start(), qPrintable(dns.error()));
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceDir service;
    QVERIFY(service.isValid());
    QVERIFY(service.configure(server.port(),
                              {{QStringLiteral("fromRewrite"), QStringLiteral("dmarc")},
                               {QStringLiteral("dnsServer"), QStringLiteral("127.0.0.1:%1").arg(dns.port())}}));
    QVERIFY(service.add("enforced.eml", outsideAuthor("Enforced")));
    QVERIFY(service.add("open.eml", outsideAuthor("Open", "Anne <anne@nopolicy.test>")));
    ProgramRunner::Result result = runOnce(service);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
    QVERIFY(server.waitForMessages(2));
    // Only the message whose domain enforces DMARC is rewritten; Anne's From stays as written.
    for (const SmtpTestServer::Message& message : server.messages()) {
        const bool enforced = message.data.contains("Enforced");
        QCOMPARE(headerValue(message.data, "From"),
                 enforced ? QStringLiteral("Martin Leroy via Quillpost Test <quillpost@example.org>")
                          : QStringLiteral("Anne <anne@nopolicy.test>"));
    }

    // A DNS server that does not answer: rewritten, one warning line naming the domain.
    QUdpSocket silent;
    // Binding to port 0 takes a free loopback port, and since nothing reads this socket, DNS
    // queries sent to it are never answered.
    QVERIFY(silent.bind(QHostAddress::LocalHost, 0));
    QVERIFY(service.configure(server.port(),
                              {{QStringLiteral("fromRewrite"), QStringLiteral("dmarc")},
                               {QStringLiteral("dnsServer"), QStringLiteral("127.0.0.1:%1").arg(silent.localPort())}}));
    // The same file name can be added again because a sent file leaves the source directory, as
    // wrappedEightBitNeeds8BitMime checks.
    QVERIFY(service.add("open.eml", outsideAuthor("Open", "Anne <anne@nopolicy.test>")));
    result = runOnce(service);
    QCOMPARE(result.exitCode, 0);
    // Exactly one newline on stderr means the failed lookup produced a single warning line and
    // nothing else.
    QCOMPARE(result.err.count(QLatin1Char('\n')), 1);
    QVERIFY2(result.err.contains(
                 QLatin1String("The DMARC lookup for nopolicy.test failed (no answer from the DNS server within 3 s)")),
             qPrintable(result.err));
    // The server keeps the two earlier messages, so this is the third, and last() is the one from
    // this run. A failed lookup leads to a rewrite: "Anne" becomes "Anne via Quillpost Test".
    QVERIFY(server.waitForMessages(3));
    QCOMPARE(headerValue(server.messages().last().data, "From"),
             QStringLiteral("Anne via Quillpost Test <quillpost@example.org>"));
}

void TestFromRewrite::wrappedEightBitNeeds8BitMime_data()
{
    // Each row either keeps or removes 8BITMIME from the test server's offer.
    QTest::addColumn<bool>("offered");
    QTest::newRow("8BITMIME offered: sent") << true;
    QTest::newRow("8BITMIME not offered: the file stays") << false;
}

void TestFromRewrite::wrappedEightBitNeeds8BitMime()
{
    QFETCH(bool, offered);
    SmtpTestServer::Options options;
    // The test server is told to leave out 8BITMIME.
    if (!offered)
        options.without = QStringList{QStringLiteral("8BITMIME")};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceDir service;
    QVERIFY(service.isValid());
    QVERIFY(service.configure(server.port(),
                              {{QStringLiteral("fromRewrite"), QStringLiteral("always")},
                               {QStringLiteral("fromRewriteStyle"), QStringLiteral("wrap")}}));
    QByteArray stored = outsideAuthor("Eight");
    // Puts 8-bit bytes into an otherwise ASCII body, which the wrap style attaches unchanged.
    stored.replace("The text.", "Un caf\xc3\xa9.");
    QVERIFY(service.add("eight.eml", stored));
    const ProgramRunner::Result result = runOnce(service);
    QVERIFY(result.finished);
    // Without 8BITMIME the run exits with 4 and the file stays in the source directory; when the
    // message is sent, the file is removed.
    QCOMPARE(result.exitCode, offered ? 0 : 4);
    QCOMPARE(QFile::exists(service.sourcePath() + QStringLiteral("/eight.eml")), !offered);
    if (offered) {
        QVERIFY(server.waitForMessages(1));
        // The whole stored message, headers and 8-bit body, must appear byte for byte inside the
        // wrapper.
        QVERIFY(server.messages().first().data.contains(stored));
    } else {
        QVERIFY2(result.err.contains(QLatin1String("The attached original holds 8-bit data and the server does not "
                                                   "offer 8BITMIME")),
                 qPrintable(result.err));
        QCOMPARE(server.messages().size(), 0);
    }
}

void TestFromRewrite::badValuesRefuseTheConfiguration_data()
{
    // Each row gives a key, its JSON value and a fragment the error text must contain.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("error");
    // clang-format off
    QTest::newRow("fromRewrite: unknown word") << "fromRewrite" << QJsonValue(QStringLiteral("sometimes"))
        << "Invalid value [sometimes] of the key fromRewrite: expected one of never, always, foreign, dmarc";
    // Values are matched by letter case, so "Always" is refused.
    QTest::newRow("fromRewrite: another letter case") << "fromRewrite" << QJsonValue(QStringLiteral("Always"))
        << "Invalid value [Always] of the key fromRewrite";
    // A value that is not a string fails as a JSON property, before any word is checked.
    QTest::newRow("fromRewrite: not a string") << "fromRewrite" << QJsonValue(true)
        << "Invalid JSON property value [fromRewrite=true]";
    QTest::newRow("fromRewriteStyle: unknown word") << "fromRewriteStyle" << QJsonValue(QStringLiteral("attach"))
        << "Invalid value [attach] of the key fromRewriteStyle: expected one of header, wrap";
    // Every entry of the comma-separated list is checked, so one address among valid domains
    // refuses the whole key, and an empty string counts as an empty domain.
    QTest::newRow("ownDomains: an address") << "ownDomains" << QJsonValue(QStringLiteral("example.org, a@b.test"))
        << "Invalid domain [a@b.test] in the key ownDomains";
    QTest::newRow("ownDomains: empty") << "ownDomains" << QJsonValue(QString())
        << "Invalid domain [] in the key ownDomains";
    QTest::newRow("dnsServer: a host name") << "dnsServer" << QJsonValue(QStringLiteral("dns.example.org"))
        << "Invalid DNS server [dns.example.org] (dnsServer)";
    // The server must be given as an IP address, optionally with a port; 99999 is above the
    // largest port, 65535.
    QTest::newRow("dnsServer: bad port") << "dnsServer" << QJsonValue(QStringLiteral("127.0.0.1:99999"))
        << "Invalid DNS server [127.0.0.1:99999] (dnsServer)";
    // clang-format on
}

void TestFromRewrite::badValuesRefuseTheConfiguration()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(QString, error);
    ServiceDir service;
    QVERIFY(service.isValid());
    // A closed port is enough because the configuration must be refused before any connection is
    // made.
    QVERIFY(service.configure(SmtpTestServer::closedPort(), {{key, value}}));
    // Both the configuration check and a real pass must exit with 1 and report the same error.
    for (const QStringList& arguments : {QStringList{QStringLiteral("--check-config")}, OnePass}) {
        const ProgramRunner::Result result =
            ProgramRunner::run(arguments + QStringList{service.configPath()}, ProgramRunner::environment(), 60000);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(error), qPrintable(result.err));
    }
}

// A long-running program is made to reload a bad configuration with SIGHUP. It must report that
// the previous configuration stays and go on rewriting with always.
void TestFromRewrite::reloadWithABadValueChangesNothing()
{
    SmtpTestServer::Options options;
    options.sendAs = Login;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceDir service;
    QVERIFY(service.isValid());
    const QJsonObject good{{QStringLiteral("fromRewrite"), QStringLiteral("always")},
                           {QStringLiteral("oneShot"), false},
                           {QStringLiteral("immediatePickup"), true},
                           {QStringLiteral("waitingTime"), 60}};
    QVERIFY(service.configure(server.port(), good));
    ProgramRunner program;
    QVERIFY(program.start({service.configPath()}));
    // The first completed cycle shows that the good configuration was loaded before it is
    // overwritten.
    QVERIFY2(program.waitForOutput(QStringLiteral("End of cycle")), qPrintable(program.out()));

    QJsonObject bad = good;
    bad.insert(QStringLiteral("fromRewrite"), QStringLiteral("never!"));
    QVERIFY(service.configure(server.port(), bad));
    QVERIFY(program.sendSignal(SIGHUP));
    QVERIFY2(program.waitForError(QStringLiteral("the previous one stays in force")), qPrintable(program.err()));
    QVERIFY(program.err().contains(QLatin1String("Invalid value [never!] of the key fromRewrite")));
    // Still rewriting: the relay takes the next message.
    QVERIFY(service.add("outside.eml", outsideAuthor("Outside")));
    // Waits up to 90000 ms because the message is picked up by the still-running program and not
    // by a fresh pass.
    QVERIFY(server.waitForMessages(1, 90000));
    QCOMPARE(headerValue(server.messages().first().data, "From"),
             QStringLiteral("Martin Leroy via Quillpost Test <quillpost@example.org>"));
    // SIGTERM stops the long-running program, and finish must see it exit.
    QVERIFY(program.sendSignal(SIGTERM));
    QVERIFY(program.finish().finished);
}

QTEST_GUILESS_MAIN(TestFromRewrite)
#include "tst_fromrewrite.moc"
