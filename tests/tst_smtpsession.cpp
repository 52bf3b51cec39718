/*
 * Tests SmtpSession against a local SmtpTestServer that each test function starts for itself. Each
 * test points SmtpSettings at the server's port, opens a session and sends one or more messages
 * through send(). It then checks the reply, the text of any thrown Exception or SmtpFailure, and
 * what the server recorded: stored messages, session log and connection count. The TLS rows depend
 * on the certificates generated once in initTestCase and kept in m_certificates. Each data-driven
 * test pairs a _data function that declares columns with a body that fetches them under the same
 * names.
 */
#include <Exception.h>
#include <SmtpFailure.h>
#include <SmtpSession.h>
#include <SmtpSettings.h>

#include <OutputCapture.h>
#include <SmtpTestServer.h>
#include <TestCertificates.h>

#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <thread>

namespace {

// The test server is configured with these as "user:password". The tests also check that the
// password never appears in error text.
const QString user = QStringLiteral("mailer");
const QString password = QStringLiteral("C0rrect-h0rse");
// One sender and one recipient. firstTransfer checks that the server recorded exactly this
// recipient list.
const SmtpEnvelope envelope{QStringLiteral("sender@example.com"), {QStringLiteral("to@example.com")}};

// Built anew on each call from the display-name form and set as the sender in every test that
// sends.
FullEmailAddress senderAddress()
{
    return FullEmailAddress(QStringLiteral("Session Sender <sender@example.com>"));
}

// Which CA the client trusts.
enum Trust { NoCa, RightCaFile, RightCaDir, OtherCaFile };

} // namespace

// A session opened on a real server, exercised by one delivery: the transport,
// the certificate checks and the authentication show only at the first
// transfer.
class TestSmtpSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void firstTransfer_data();
    void firstTransfer();
    void md5UsesCramMd5();
    void bearerTokenLogin_data();
    void bearerTokenLogin();
    void ehloName_data();
    void ehloName();
    void serverCapabilities_data();
    void serverCapabilities();
    void movedSessionGoesOn();
    void closedSessionRefusesToSend();

private:
    // The CA, unrelated CA and server certificate and key files. initTestCase fills them before
    // any data row reads them.
    TestCertificates m_certificates;
};

void TestSmtpSession::initTestCase()
{
    // generate() must succeed before any row reads serverCert(), caFile() or otherCaFile().
    // error() supplies the reason shown on failure.
    QVERIFY2(m_certificates.generate(), qPrintable(m_certificates.error()));
}

void TestSmtpSession::firstTransfer_data()
{
    // serverMode is passed to the test server as is; the rows use "clear", "starttls" and
    // "implicit".
    QTest::addColumn<QString>("serverMode");
    QTest::addColumn<bool>("serverAuth");
    QTest::addColumn<int>("transport");
    QTest::addColumn<int>("trust");
    QTest::addColumn<bool>("verify");
    QTest::addColumn<int>("mechanism");
    QTest::addColumn<QString>("clientPassword");
    // 0 when the message must arrive, else the libcurl code of the failure.
    QTest::addColumn<int>("failure");

    // Enum values travel through the table as int. firstTransfer casts them back with
    // EmailTransport::Transport and EmailAuthMode::AuthMode.
    const int none = EmailAuthMode::none;
    const int plain = EmailAuthMode::plain;
    const int clear = EmailTransport::clear;
    const int startTls = EmailTransport::start_tls;
    const int submission = EmailTransport::submission;

    QTest::newRow("clear") << "clear" << false << clear << int(NoCa) << true << none << QString() << 0;
    // A clear client against a server that requires STARTTLS is expected to fail with
    // CURLE_SEND_ERROR, not with a certificate error.
    QTest::newRow("clear client, STARTTLS required")
        << "starttls" << false << clear << int(RightCaFile) << true << none << QString() << int(CURLE_SEND_ERROR);
    QTest::newRow("STARTTLS, right CA file")
        << "starttls" << false << startTls << int(RightCaFile) << true << none << QString() << 0;
    QTest::newRow("STARTTLS, right CA directory")
        << "starttls" << false << startTls << int(RightCaDir) << true << none << QString() << 0;
    QTest::newRow("STARTTLS, unrelated CA") << "starttls" << false << startTls << int(OtherCaFile) << true << none
                                            << QString() << int(CURLE_PEER_FAILED_VERIFICATION);
    // With verification off, the unrelated CA no longer matters, so the same pairing as the
    // previous row delivers.
    QTest::newRow("STARTTLS, unrelated CA, verification off")
        << "starttls" << false << startTls << int(OtherCaFile) << false << none << QString() << 0;
    // Requesting STARTTLS from a server that does not offer it must fail with
    // CURLE_USE_SSL_FAILED, and no message may arrive.
    QTest::newRow("STARTTLS against a server without it")
        << "clear" << false << startTls << int(RightCaFile) << true << none << QString() << int(CURLE_USE_SSL_FAILED);
    QTest::newRow("implicit TLS, right CA file")
        << "implicit" << false << submission << int(RightCaFile) << true << none << QString() << 0;
    QTest::newRow("implicit TLS, unrelated CA") << "implicit" << false << submission << int(OtherCaFile) << true << none
                                                << QString() << int(CURLE_PEER_FAILED_VERIFICATION);
    // NoCa combined with verify false: implicit TLS delivers even though no CA is configured at
    // all.
    QTest::newRow("implicit TLS, verification off")
        << "implicit" << false << submission << int(NoCa) << false << none << QString() << 0;
    // The authentication rows set serverAuth, so the server expects user:password. mechanism
    // selects how the client logs in.
    QTest::newRow("STARTTLS, AUTH PLAIN")
        << "starttls" << true << startTls << int(RightCaFile) << true << plain << password << 0;
    QTest::newRow("STARTTLS, AUTH LOGIN")
        << "starttls" << true << startTls << int(RightCaFile) << true << int(EmailAuthMode::login) << password << 0;
    QTest::newRow("STARTTLS, AUTH CRAM-MD5")
        << "starttls" << true << startTls << int(RightCaFile) << true << int(EmailAuthMode::cram_md5) << password << 0;
    QTest::newRow("STARTTLS, md5") << "starttls" << true << startTls << int(RightCaFile) << true
                                   << int(EmailAuthMode::md5) << password << 0;
    QTest::newRow("implicit TLS, AUTH PLAIN")
        << "implicit" << true << submission << int(RightCaFile) << true << plain << password << 0;
    QTest::newRow("clear, AUTH LOGIN") << "clear" << true << clear << int(NoCa) << true << int(EmailAuthMode::login)
                                       << password << 0;
    // A wrong password gives CURLE_LOGIN_DENIED. firstTransfer also checks that the error text
    // does not contain the real password.
    QTest::newRow("wrong password") << "starttls" << true << startTls << int(RightCaFile) << true << plain
                                    << QStringLiteral("wrong") << int(CURLE_LOGIN_DENIED);
    // Credentials are set but the mechanism is none. The server's login requirement then shows up
    // as CURLE_SEND_ERROR and nothing arrives.
    QTest::newRow("no authentication where required")
        << "starttls" << true << startTls << int(RightCaFile) << true << none << password << int(CURLE_SEND_ERROR);
}

void TestSmtpSession::firstTransfer()
{
    QFETCH(QString, serverMode);
    QFETCH(bool, serverAuth);
    QFETCH(int, transport);
    QFETCH(int, trust);
    QFETCH(bool, verify);
    QFETCH(int, mechanism);
    QFETCH(QString, clientPassword);
    QFETCH(int, failure);

    // Each row starts its own server, so no recorded messages or server state carry over between
    // rows.
    SmtpTestServer::Options options;
    options.mode = serverMode;
    options.certFile = m_certificates.serverCert();
    options.keyFile = m_certificates.serverKey();
    if (serverAuth)
        options.auth = user + QLatin1Char(':') + password;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));

    // The certificate names localhost and 127.0.0.1.
    SmtpSettings settings(QStringLiteral("127.0.0.1"), server.port(), EmailTransport::Transport(transport));
    // NoCa leaves both CA settings untouched, so for those rows only the verify flag matters.
    if (trust == RightCaFile)
        settings.setCACertFile(m_certificates.caFile());
    else if (trust == RightCaDir)
        settings.setCADirCerts(m_certificates.caDir());
    else if (trust == OtherCaFile)
        settings.setCACertFile(m_certificates.otherCaFile());
    settings.setCertVerification(verify);
    settings.setAuthenticationMode(EmailAuthMode::AuthMode(mechanism));
    // An empty clientPassword leaves user and password unset. Every row that has a password uses
    // the same user.
    if (!clientPassword.isEmpty()) {
        settings.setUser(user);
        settings.setPassword(clientPassword);
    }
    settings.setSender(senderAddress());
    SmtpSession session;
    // open() only takes the settings. The transport, certificate checks and login are exercised
    // for the first time by send() below.
    session.open(settings);

    const QByteArray message("Subject: session\r\n\r\nHello.\r\n");
    QString error;
    SmtpSession::Reply reply;
    // Failures arrive as Exception and leave reply default-constructed. On success, reply holds
    // the server's code and text.
    try {
        reply = session.send(envelope, message);
    } catch (Exception& e) {
        error = e.detail();
    }

    // Success means a final "250 " reply and exactly one stored message, equal byte for byte to
    // the one sent, with the envelope's recipient.
    if (failure == 0) {
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(reply.code, 250);
        QVERIFY2(reply.text.startsWith(QLatin1String("250 ")), qPrintable(reply.text));
        const QList<SmtpTestServer::Message> received = server.messages();
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().data, message);
        QCOMPARE(received.first().recipients, QStringList{QStringLiteral("to@example.com")});
    } else {
        // The expected prefix names the throwing function and embeds the libcurl code in decimal
        // after "libcurl : (". Only this prefix is compared; the text after it is not checked.
        const QString expected = QStringLiteral("EmailHelper::sendSmtp(CURL*, const QByteArray&, const QString&, "
                                                "const QStringList&) -> libcurl function curl_easy_perform(pCurl) "
                                                "failed: libcurl : (%1)  -> ")
                                     .arg(failure);
        QVERIFY2(error.startsWith(expected), qPrintable(error));
        // The detail must not leak the configured password, even on a login failure.
        QVERIFY(!error.contains(password));
        QVERIFY(server.messages().isEmpty());
    }
    // A failure gives the connection up, not the session.
    QVERIFY(session.isOpen());
}

// Checks that the md5 mode is sent as AUTH CRAM-MD5 by reading the protocol dialogue that verbose
// mode writes to stderr.
void TestSmtpSession::md5UsesCramMd5()
{
    // Only auth is set, so the server runs in its default mode.
    SmtpTestServer::Options options;
    options.auth = user + QLatin1Char(':') + password;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));

    SmtpSettings settings(QStringLiteral("127.0.0.1"), server.port());
    settings.setAuthenticationMode(EmailAuthMode::md5);
    settings.setUser(user);
    settings.setPassword(password);
    settings.setSender(senderAddress());
    // DialogOnly sends the dialogue to stderr, where the capture below collects it. Client
    // commands appear there prefixed with "> ".
    settings.setVerboseMode(DialogOnly);
    SmtpSession session;
    session.open(settings);

    QString error;
    QByteArray trace;
    {
        // finish() is called inside the block, so the trace is taken before capture goes out of
        // scope and before any check prints.
        OutputCapture capture(stderr);
        try {
            session.send(envelope, QByteArray("Subject: md5\r\n\r\n"));
        } catch (Exception& e) {
            error = e.detail();
        }
        trace = capture.finish();
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The server offers PLAIN and LOGIN too: libcurl must not pick them.
    QVERIFY2(trace.contains("> AUTH CRAM-MD5\r\n"), trace.constData());
    QCOMPARE(server.messages().size(), 1);
}

void TestSmtpSession::bearerTokenLogin_data()
{
    QTest::addColumn<int>("mechanism");
    QTest::addColumn<QString>("server"); // "oauth", or "password": no OAuth mechanism offered
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("refused"); // the server refused the credentials
    QTest::addColumn<QString>("reason");

    // good matches the token the server accepts in bearerTokenLogin ("user:ya29.session-token").
    // Any other token is refused.
    const QString good = QStringLiteral("ya29.session-token");
    const int xoauth2 = EmailAuthMode::xoauth2;
    const int oauthbearer = EmailAuthMode::oauthbearer;
    // The error challenge, decoded: libcurl gives XOAUTH2 up there.
    const QString challenge =
        QStringLiteral("334 {\"status\": \"401\", \"schemes\": \"bearer\", \"scope\": \"https://mail.google.com/\"}");
    // Rows with an empty reason expect delivery. refused states what isLoginRefused() must return.
    QTest::newRow("XOAUTH2") << xoauth2 << "oauth" << good << false << QString();
    QTest::newRow("OAUTHBEARER") << oauthbearer << "oauth" << good << false << QString();
    QTest::newRow("XOAUTH2, token refused") << xoauth2 << "oauth"
                                            << "ya29.expired" << true << challenge;
    QTest::newRow("OAUTHBEARER, token refused")
        << oauthbearer << "oauth"
        << "ya29.expired" << true << "535 5.7.8 Username and Password not accepted";
    // Another token would not help: the mechanism is not offered, which
    // the reason says with those that are.
    QTest::newRow("XOAUTH2 not offered") << xoauth2 << "password" << good << false
                                         << "The server does not offer the XOAUTH2 login; it offers: ";
}

void TestSmtpSession::bearerTokenLogin()
{
    QFETCH(int, mechanism);
    QFETCH(QString, server);
    QFETCH(QString, token);
    QFETCH(bool, refused);
    QFETCH(QString, reason);

    SmtpTestServer::Options options;
    // In "oauth" mode the server accepts only the bearer token for user; otherwise it takes
    // user:password through password mechanisms.
    if (server == QLatin1String("oauth"))
        options.oauth = user + QStringLiteral(":ya29.session-token");
    else
        options.auth = user + QLatin1Char(':') + password;
    SmtpTestServer smtp(options);
    QVERIFY2(smtp.start(), qPrintable(smtp.error()));

    SmtpSettings settings(QStringLiteral("127.0.0.1"), smtp.port());
    settings.setAuthenticationMode(EmailAuthMode::AuthMode(mechanism));
    settings.setUser(user);
    settings.setSender(senderAddress());
    // The token is the session's, not a setting.
    QVERIFY(settings.logsIn(true));
    QVERIFY(!settings.logsIn(false));
    SmtpSession session;
    // The token is passed to open() rather than to the settings, and toString() must not expose
    // it.
    session.open(settings, token);
    QVERIFY(!session.toString().contains(token));

    // The SmtpFailure is copied out of the catch block so the checks can run after it; the pointer
    // stays null on success. Only SmtpFailure is caught, so any other Exception escapes and fails
    // the test.
    std::unique_ptr<SmtpFailure> failure;
    try {
        session.send(envelope, QByteArray("Subject: oauth\r\n\r\n"));
    } catch (SmtpFailure& e) {
        failure = std::make_unique<SmtpFailure>(e);
    }
    if (reason.isEmpty()) {
        // failure->detail() is evaluated only when a failure was caught despite an empty reason,
        // so the message explains the unexpected failure.
        QVERIFY2(!failure, qPrintable(failure ? failure->detail() : QString()));
        QCOMPARE(smtp.messages().size(), 1);
        return;
    }
    QVERIFY(failure);
    QCOMPARE(failure->isLoginRefused(), refused);
    // Every failing row here ends the session, whether the credentials were refused or the
    // mechanism was not offered.
    QVERIFY(failure->endsSession());
    QVERIFY2(failure->reason().startsWith(reason), qPrintable(failure->reason()));
    // Like the reason, the detail text must never contain the token.
    QVERIFY(!failure->detail().contains(token));
    QVERIFY(smtp.messages().isEmpty());
}

void TestSmtpSession::ehloName_data()
{
    QTest::addColumn<QString>("host");       // the server's address, as configured
    QTest::addColumn<QString>("configured"); // empty: the default
    QTest::addColumn<QString>("ehlo");       // what the server sees; empty: a FQDN or the local address literal

    // A configured name reaches the server unchanged, including an address literal in brackets.
    QTest::newRow("configured name") << "127.0.0.1"
                                     << "relay.example.org"
                                     << "relay.example.org";
    QTest::newRow("configured IPv6 literal") << "127.0.0.1"
                                             << "[IPv6:2001:db8::7]"
                                             << "[IPv6:2001:db8::7]";
    // The default rows leave ehlo empty, so ehloName() checks a pattern instead of an exact name.
    QTest::newRow("default over IPv4") << "127.0.0.1" << QString() << QString();
    // An IPv6 literal host goes into the URL between brackets.
    QTest::newRow("default over IPv6") << "::1" << QString() << QString();
}

void TestSmtpSession::ehloName()
{
    QFETCH(QString, host);
    QFETCH(QString, configured);
    QFETCH(QString, ehlo);

    // The server refuses recipients after an EHLO name that is neither a
    // domain name nor an address literal.
    SmtpTestServer::Options options;
    options.steps = QStringList{QString::fromLatin1(SmtpTestServer::StrictEhlo)};
    // The server is given the same host that the settings connect to, so the "::1" row runs
    // entirely over IPv6.
    options.host = host;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpSettings settings(host, server.port());
    if (!configured.isEmpty())
        settings.setEhloName(configured);
    // ehloName() returns only a configured value and stays empty by default. The name actually
    // sent is read afterwards from ehloNameInUse().
    QCOMPARE(settings.ehloName(), configured);
    settings.setSender(senderAddress());
    SmtpSession session;
    session.open(settings);
    // send() throws if the recipients are refused, which fails the test. So a stored message
    // proves that the name passed StrictEhlo.
    session.send(envelope, QByteArray("Subject: ehlo\r\n\r\n"));
    QCOMPARE(server.messages().size(), 1);

    // Only log lines beginning with "C1 EHLO " are kept. Exactly one such line means the name was
    // sent once.
    const QStringList lines = server.sessionLog().filter(QRegularExpression(QStringLiteral("^C1 EHLO ")));
    QCOMPARE(lines.size(), 1);
    // The name in use is the one the server was given.
    QCOMPARE(lines.first(), QStringLiteral("C1 EHLO ") + session.ehloNameInUse());
    if (!ehlo.isEmpty()) {
        QCOMPARE(lines.first(), QStringLiteral("C1 EHLO ") + ehlo);
    } else {
        // This host's fully qualified name, else the address it connects from.
        const QString literal = host.contains(QLatin1Char(':')) ? QStringLiteral("\\[IPv6:::1\\]")
                                                                : QStringLiteral("\\[127\\.0\\.0\\.1\\]");
        const QRegularExpression expected(
            QStringLiteral("^C1 EHLO (%1|[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+)$").arg(literal));
        QVERIFY2(expected.match(lines.first()).hasMatch(), qPrintable(lines.first()));
    }
}

void TestSmtpSession::serverCapabilities_data()
{
    QTest::addColumn<bool>("scripted"); // the scripted server, else aiosmtpd
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<bool>("offered");

    QTest::newRow("8BITMIME") << true << "8BITMIME" << true;
    // Keywords are matched regardless of case, so "8bitmime" finds 8BITMIME.
    QTest::newRow("any case") << true << "8bitmime" << true;
    QTest::newRow("SMTPUTF8 not offered") << true << "SMTPUTF8" << false;
    QTest::newRow("SMTPUTF8 offered") << false << "SMTPUTF8" << true;
    // SIZE is advertised with a parameter and still matches by keyword. The prefix "SIZ" in the
    // next row must not match.
    QTest::newRow("keyword with a parameter") << false << "SIZE" << true;
    QTest::newRow("part of a keyword") << false << "SIZ" << false;
}

void TestSmtpSession::serverCapabilities()
{
    QFETCH(bool, scripted);
    QFETCH(QString, keyword);
    QFETCH(bool, offered);

    SmtpTestServer::Options options;
    options.scripted = scripted;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpSettings settings(QStringLiteral("127.0.0.1"), server.port());
    settings.setSender(senderAddress());
    SmtpSession session;
    session.open(settings);
    // Unknown until a transfer has opened the connection.
    QVERIFY(session.serverCapabilities().isEmpty());
    QVERIFY(!session.serverOffers(keyword));
    for (int number = 0; number < 2; ++number) {
        session.send(envelope, QByteArray("Subject: capabilities\r\n\r\n"));
        // The second transfer reuses the connection: still known.
        QCOMPARE(session.serverOffers(keyword), offered);
    }
    // Both transfers used one connection, so the capabilities learned on the first EHLO still
    // answered the second check.
    QCOMPARE(server.connectionCount(), 1);
    session.close();
    QVERIFY(!session.isOpen());
    // close() drops the known capabilities together with the connection.
    QVERIFY(!session.serverOffers(keyword));
}

void TestSmtpSession::movedSessionGoesOn()
{
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    SmtpSettings settings(QStringLiteral("127.0.0.1"), server.port());
    settings.setSender(senderAddress());
    SmtpSession opened;
    opened.open(settings);
    // This first send opens the connection that the move below carries over.
    opened.send(envelope, QByteArray("Subject: first\r\n\r\n"));

    // Moved, with its connection, to a thread of its own, which then owns it.
    SmtpSession moved(std::move(opened));
    QVERIFY(moved.isOpen());
    QString error;
    // Only the worker uses moved while it runs. The main thread reads error only after join(), so
    // the session is never used from two threads at once.
    std::thread worker([&moved, &error] {
        try {
            moved.send(envelope, QByteArray("Subject: second\r\n\r\n"));
        } catch (Exception& e) {
            error = e.detail();
        }
    });
    worker.join();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(server.messages().size(), 2);
    // One connection for both messages: the moved session kept the connection opened by the first
    // send.
    QCOMPARE(server.connectionCount(), 1);

    // Assigned over an open session, which closes first.
    SmtpSession other;
    other.open(settings);
    // other was open but had not sent yet. After the assignment it carries moved's session and can
    // send at once.
    other = std::move(moved);
    QVERIFY(other.isOpen());
    other.send(envelope, QByteArray("Subject: third\r\n\r\n"));
    QCOMPARE(server.messages().size(), 3);
}

void TestSmtpSession::closedSessionRefusesToSend()
{
    // A default-constructed session is closed, so send() must throw.
    SmtpSession session;
    // The lambda returns the detail of the thrown Exception, or an empty string if send()
    // returned. An empty string then fails the endsWith check.
    const QString error = [&session] {
        try {
            session.send(envelope, QByteArray("Subject: closed\r\n\r\n"));
        } catch (Exception& e) {
            return e.detail();
        }
        return QString();
    }();
    QVERIFY2(error.endsWith(QLatin1String("Undefined session descriptor")), qPrintable(error));
    // Settings that cannot make a session leave it closed.
    QVERIFY_THROWS_EXCEPTION(Exception, session.open(SmtpSettings()));
    QVERIFY(!session.isOpen());
}

// Runs the tests without a GUI application. The moc include is required because the Q_OBJECT class
// is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestSmtpSession)
#include "tst_smtpsession.moc"
