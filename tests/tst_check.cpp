// quillpost --check against the scriptable SMTP server on loopback: what it
// prints of the server, its exit codes and reasons, and that it sends nothing.

#include "ProgramRunner.h"
#include "ServiceDir.h"
#include "SmtpTestServer.h"
#include "TestCertificates.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

namespace {

// Rows with server login start the server with this user and password. The password written into
// the configuration is this one with 'C' in front, so searching the output for the bare value also
// catches the configured one.
const QString User = QStringLiteral("quillpost");
const QString Password = QStringLiteral("Right-Passw0rd");
// A check waits this long for each reply.
const QJsonObject Waits{{QStringLiteral("smtpStallTimeout"), 10}};

// Label, a blank, dots up to column 60, a blank and the value.
QString line(const QString& label, const QString& value)
{
    // Every value starts at column 61. For the label "TLS" the line is "TLS", a blank, 56 dots, a
    // blank and the value, which makes 3+1+56+1 characters before it. The second line of a
    // multi-line reply in the RCPT row is indented by the same 61 blanks.
    return label + QLatin1Char(' ') + QString(60 - label.size() - 1, QLatin1Char('.')) + QLatin1Char(' ') + value
        + QLatin1Char('\n');
}

// The check's block of standard output, from its title to the end.
QString checkBlock(const QString& out, const QString& title)
{
    // Returns an empty string when the title is absent, which then fails the title test in check()
    // and prints the whole output. The block runs to the end of the output, so anything printed
    // after the check belongs to it too.
    const qsizetype start = out.indexOf(title + QLatin1Char('\n'));
    return start < 0 ? QString() : out.mid(start);
}

// "[timestamp] " becomes "[t] ".
QString masked(const QString& text)
{
    // With the multiline option, ^ matches after each newline, so every line's leading stamp is
    // masked. The stamp may hold neither ']' nor a newline and must be followed by a blank. The
    // pattern is static so it is compiled only once.
    static const QRegularExpression stamp(QStringLiteral("^\\[[^\\]\\n]+\\] "), QRegularExpression::MultilineOption);
    return QString(text).replace(stamp, QStringLiteral("[t] "));
}

} // namespace

// Each row of check() starts its own server and writes its own configuration; only the generated
// certificates are shared by all rows.
class TestCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void check_data();
    void check();
    void configurationErrorsExitWithOne();
    void signalEndsAWaitingCheck();

private:
    TestCertificates m_certificates;
};

void TestCheck::initTestCase()
{
    // The certificates are made once here. Every row then uses the same server certificate and
    // key, the same CA file and the same second CA.
    QVERIFY2(m_certificates.generate(), qPrintable(m_certificates.error()));
}

void TestCheck::check_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("serverMode"); // clear, starttls, implicit; none: nothing listens
    QTest::addColumn<bool>("serverAuth");
    // "%ca", "%otherca" stand for the test certificates; "%step" is a step
    // of the server's script.
    QTest::addColumn<QJsonObject>("changes");
    // Rows expect 0 when the server can be used and 3 when it cannot.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines");    // the check's block holds them
    QTest::addColumn<QString>("error");        // standard error matches it, masked; empty: none
    QTest::addColumn<QStringList>("commands"); // the commands the server received, in order

    // Merged into the rows that log in with LOGIN.
    const QJsonObject login{{QStringLiteral("smtpUser"), User},
                            {QStringLiteral("smtpPassword"), QLatin1Char('C') + Password},
                            {QStringLiteral("smtpAuthentication"), QStringLiteral("login")},
                            // The dialogue on standard error: the password must not show there either.
                            {QStringLiteral("verbose"), QStringLiteral("commands")}};
    // Takes its first argument by value and overwrites or adds each key of the second. So
    // with(implicit, {CACertFile: %otherca}) keeps the transport and swaps only the CA, and nested
    // calls apply the outer object last.
    auto with = [](QJsonObject object, const QJsonObject& more) {
        for (auto it = more.begin(); it != more.end(); ++it)
            object.insert(it.key(), it.value());
        return object;
    };
    const QJsonObject startTls{{QStringLiteral("smtpTransport"), QStringLiteral("start_tls")},
                               {QStringLiteral("CACertFile"), QStringLiteral("%ca")}};
    const QJsonObject implicit{{QStringLiteral("smtpTransport"), QStringLiteral("submission")},
                               {QStringLiteral("CACertFile"), QStringLiteral("%ca")}};
    const QString greeting = QStringLiteral("220 fault.test ESMTP fault server");
    // Matches the TLS value: version 1.2 or 1.3, a comma, a blank and one token without
    // whitespace.
    const QString tls = QStringLiteral("TLSv1\\.[23], \\S+");
    const QString certificate = line(QStringLiteral("Certificate subject"), QStringLiteral("CN=localhost"))
        + line(QStringLiteral("Certificate issuer"), QStringLiteral("CN=quillpost test CA"));
    // The expiry line as a pattern, because the date varies; the count of days left may be 1 or 2.
    const QString expiry = QStringLiteral("Certificate valid until \\.+ \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC "
                                          "\\([12] day\\(s\\) left\\)\n");
    // usable is literal and gets escaped inside the rows. unusable is already a pattern, because
    // the error column is used as a regular expression.
    const QString usable = QStringLiteral("[t] The SMTP server can be used; no message was sent\n");
    const QString unusable = QStringLiteral("\\[t\\] The SMTP server cannot be used: ");
    // The commands seen when the check stops after EHLO and closes the session with QUIT.
    const QStringList quit{QStringLiteral("EHLO"), QStringLiteral("QUIT")};
    // This host's fully qualified name, else the address it connects from.
    const QString ehlo = QStringLiteral("(\\[127\\.0\\.0\\.1\\]|[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+)");
    const QString mail = QStringLiteral("MAIL FROM:<quillpost@example.org>");
    const QString rcpt = QStringLiteral("RCPT TO:<records@example.net>");
    // The transaction of the configured envelope, reset before any data.
    const QString transaction = line(mail, QStringLiteral("250 2.1.0 Ok")) + line(rcpt, QStringLiteral("250 2.1.5 Ok"))
        + line(QStringLiteral("RSET"), QStringLiteral("250 2.0.0 Ok"));
    // The commands of a complete check after the first EHLO: the envelope, RSET and QUIT, and
    // never DATA.
    const QStringList transactionCommands{mail, rcpt, QStringLiteral("RSET"), QStringLiteral("QUIT")};

    // Lines are regular expressions, whole lines of the block.
    QTest::newRow("clear, no login")
        << "en_US.UTF-8"
        << "clear" << false << QJsonObject() << 0
        << QStringList{QRegularExpression::escape(line(QStringLiteral("Greeting"), greeting))
                       + QStringLiteral("EHLO name \\.+ %1\n").arg(ehlo)
                       + QRegularExpression::escape(
                           line(QStringLiteral("Capabilities (EHLO)"), QStringLiteral("8BITMIME, ENHANCEDSTATUSCODES"))
                           + line(QStringLiteral("TLS"), QStringLiteral("None"))
                           + line(QStringLiteral("Login"), QStringLiteral("None")) + transaction + QLatin1Char('\n')
                           + usable)}
        << QString() << QStringList{QStringLiteral("EHLO")} + transactionCommands;
    // Each list element is matched on its own, so the elements need not be adjacent. The greeting
    // stands alone because the capabilities printed are those of the second EHLO, sent after
    // STARTTLS on the encrypted session.
    QTest::newRow("STARTTLS and login")
        << "en_US.UTF-8"
        << "starttls" << true << with(login, startTls) << 0
        << QStringList{QRegularExpression::escape(line(QStringLiteral("Greeting"), greeting)),
                       // After STARTTLS, the capabilities of the encrypted session.
                       QRegularExpression::escape(
                           line(QStringLiteral("Capabilities (EHLO)"),
                                QStringLiteral("8BITMIME, ENHANCEDSTATUSCODES, AUTH PLAIN LOGIN"))),
                       QStringLiteral("TLS \\.+ %1\n").arg(tls), QRegularExpression::escape(certificate), expiry,
                       QRegularExpression::escape(line(QStringLiteral("Certificate checked"), QStringLiteral("Yes"))),
                       QRegularExpression::escape(line(QStringLiteral("Login"), QStringLiteral("LOGIN as quillpost"))
                                                  + transaction + QLatin1Char('\n') + usable)}
        << QString()
        << QStringList{QStringLiteral("EHLO"), QStringLiteral("STARTTLS"), QStringLiteral("EHLO"),
                       QStringLiteral("AUTH LOGIN")}
            + transactionCommands;
    // The French locale changes the labels, the values and the block's title, which check() picks
    // from the language's prefix.
    QTest::newRow("implicit TLS, good CA, in French")
        << "fr_FR.UTF-8"
        << "implicit" << false << implicit << 0
        << QStringList{QStringLiteral("TLS \\.+ %1\n").arg(tls),
                       QRegularExpression::escape(
                           line(QStringLiteral("Sujet du certificat"), QStringLiteral("CN=localhost"))),
                       QStringLiteral("Certificat valable jusqu'au \\.+ .* \\(encore [12] jour\\(s\\)\\)\n"),
                       QRegularExpression::escape(line(QStringLiteral("Certificat vérifié"), QStringLiteral("Oui"))),
                       QRegularExpression::escape(
                           line(QStringLiteral("Authentification"), QStringLiteral("Aucun")) + transaction
                           + QLatin1Char('\n')
                           + QStringLiteral("[t] Le serveur SMTP est utilisable ; aucun message n'a été envoyé\n"))}
        << QString() << QStringList{QStringLiteral("EHLO")} + transactionCommands;
    // The handshake fails, so no greeting, capabilities or login are recorded and the server
    // receives no command at all.
    QTest::newRow("implicit TLS, wrong CA")
        << "en_US.UTF-8"
        << "implicit" << false << with(implicit, {{QStringLiteral("CACertFile"), QStringLiteral("%otherca")}}) << 3
        << QStringList{QRegularExpression::escape(line(QStringLiteral("Greeting"), QStringLiteral("None")))
                       + QStringLiteral("EHLO name \\.+ %1\n").arg(ehlo)
                       + QRegularExpression::escape(line(QStringLiteral("Capabilities (EHLO)"), QStringLiteral("None"))
                                                    + line(QStringLiteral("TLS"), QStringLiteral("None"))
                                                    + line(QStringLiteral("Login"), QStringLiteral("None"))
                                                    + QLatin1Char('\n'))}
        << unusable + QStringLiteral("The server's certificate is not trusted: SSL certificate problem: .+\n")
        << QStringList();
    // The check stops at the refused AUTH, so the expected commands end there without RSET or
    // QUIT. Neither the right password nor the wrong one may show in the output.
    QTest::newRow("wrong password")
        << "en_US.UTF-8"
        << "starttls" << true
        << with(with(login, startTls), {{QStringLiteral("smtpPassword"), QStringLiteral("CWr0ng-Passw0rd")}}) << 3
        << QStringList{QRegularExpression::escape(line(QStringLiteral("Login"), QStringLiteral("None")))}
        << unusable
            + QRegularExpression::escape(
                QStringLiteral("The server refused the login: 535 5.7.8 Error: authentication failed\n"))
        // libcurl drops the connection of a session that failed.
        << QStringList{QStringLiteral("EHLO"), QStringLiteral("STARTTLS"), QStringLiteral("EHLO"),
                       QStringLiteral("AUTH LOGIN")};
    // A clear server started without auth offers no AUTH, so the check ends after EHLO, before any
    // transaction.
    QTest::newRow("login wanted, none offered") << "en_US.UTF-8"
                                                << "clear" << false << login << 3 << QStringList()
                                                << unusable
            + QRegularExpression::escape(QStringLiteral("The server offers no login (no AUTH in its reply to EHLO), "
                                                        "but the configuration asks for one\n"))
                                                << quit;
    // libcurl gives up before any AUTH: the line names the mechanism asked
    // for and those offered, rather than libcurl's "Login denied".
    const QJsonObject oauth{{QStringLiteral("smtpUser"), User},
                            {QStringLiteral("smtpAuthentication"), QStringLiteral("xoauth2")},
                            {QStringLiteral("oauthTokenCommand"),
                             QJsonArray{QStringLiteral("printf"), QStringLiteral("tok-0123456789abcdef\\n")}}};
    // The token command prints a token on standard output. No AUTH is sent, so the commands end
    // with the second EHLO.
    QTest::newRow("OAuth mechanism not offered")
        << "en_US.UTF-8"
        << "starttls" << true << with(oauth, startTls) << 3
        << QStringList{QRegularExpression::escape(line(QStringLiteral("Login"), QStringLiteral("None")))}
        << unusable + QStringLiteral("The server does not offer the XOAUTH2 login; it offers: PLAIN LOGIN\n")
        << QStringList{QStringLiteral("EHLO"), QStringLiteral("STARTTLS"), QStringLiteral("EHLO")};
    // Mode none leaves the server unstarted and points the configuration at a closed port. The
    // server's log is not compared for this row.
    QTest::newRow("nothing listening") << "en_US.UTF-8"
                                       << "none" << false << QJsonObject() << 3 << QStringList()
                                       << unusable
            + QStringLiteral("No connection to the server: .*127\\.0\\.0\\.1.*\n")
                                       << QStringList();
    // A script step replaces the greeting with a 554 reply, and the check sends no command after
    // it.
    QTest::newRow("greeting refused") << "en_US.UTF-8"
                                      << "clear" << false
                                      << QJsonObject{{QStringLiteral("%step"),
                                                      QStringLiteral("GREETING: 554 5.3.2 No service for you")}}
                                      << 3 << QStringList()
                                      << unusable
            + QRegularExpression::escape(QStringLiteral("The server refused the connection: 554 5.3.2 No service for "
                                                        "you\n"))
                                      << QStringList();

    // What a cycle would meet before its data: the transaction's refusals.
    auto step = [](const QString& text) { return QJsonObject{{QStringLiteral("%step"), text}}; };
    // The configured name replaces the detected one on the EHLO name line. The command list still
    // shows a bare EHLO because check() drops its argument.
    QTest::newRow("configured EHLO name")
        << "en_US.UTF-8"
        << "clear" << false << QJsonObject{{QStringLiteral("smtpEhloName"), QStringLiteral("relay.example.org")}} << 0
        << QStringList{QRegularExpression::escape(
               line(QStringLiteral("Greeting"), greeting)
               + line(QStringLiteral("EHLO name"), QStringLiteral("relay.example.org")))}
        << QString() << QStringList{QStringLiteral("EHLO")} + transactionCommands;
    // The server demands STARTTLS but the configuration keeps its default transport, so MAIL is
    // refused with 530. RSET and QUIT are still sent.
    QTest::newRow("clear transport, STARTTLS required")
        << "en_US.UTF-8"
        << "starttls" << false << QJsonObject() << 3
        << QStringList{QRegularExpression::escape(
               line(QStringLiteral("Login"), QStringLiteral("None"))
               + line(mail, QStringLiteral("530 5.7.0 Must issue a STARTTLS command first"))
               + line(QStringLiteral("RSET"), QStringLiteral("250 2.0.0 Ok")) + QLatin1Char('\n'))}
        << unusable
            + QRegularExpression::escape(QStringLiteral("The server refused MAIL FROM:<quillpost@example.org>: 530 "
                                                        "5.7.0 Must issue a STARTTLS command first\n"))
        << QStringList{QStringLiteral("EHLO"), mail, QStringLiteral("RSET"), QStringLiteral("QUIT")};
    // A step names the command it answers and the reply it gives. After the refused MAIL, no RCPT
    // is sent.
    QTest::newRow("sender refused at MAIL")
        << "en_US.UTF-8"
        << "clear" << false << step(QStringLiteral("MAIL: 553 5.7.1 <quillpost@example.org>: Sender address rejected"))
        << 3
        << QStringList{QRegularExpression::escape(
               line(mail, QStringLiteral("553 5.7.1 <quillpost@example.org>: Sender address rejected"))
               + line(QStringLiteral("RSET"), QStringLiteral("250 2.0.0 Ok")) + QLatin1Char('\n'))}
        << unusable
            + QRegularExpression::escape(QStringLiteral("The server refused MAIL FROM:<quillpost@example.org>: 553 "
                                                        "5.7.1 <quillpost@example.org>: Sender address rejected\n"))
        << QStringList{QStringLiteral("EHLO"), mail, QStringLiteral("RSET"), QStringLiteral("QUIT")};
    // Postfix refuses a HELO name or a sender only at RCPT by default; the
    // reply's lines as they came.
    QTest::newRow("EHLO name refused at RCPT")
        << "en_US.UTF-8"
        << "clear" << false
        << step(QStringLiteral("RCPT: 504-5.5.2 <vm>: Helo command rejected|504 5.5.2 need fully-qualified hostname"))
        << 3
        << QStringList{QRegularExpression::escape(
               line(mail, QStringLiteral("250 2.1.0 Ok"))
               + line(rcpt, QStringLiteral("504-5.5.2 <vm>: Helo command rejected")) + QString(61, QLatin1Char(' '))
               + QStringLiteral("504 5.5.2 need fully-qualified hostname\n")
               + line(QStringLiteral("RSET"), QStringLiteral("250 2.0.0 Ok")) + QLatin1Char('\n'))}
        << unusable
            + QRegularExpression::escape(QStringLiteral("The server refused RCPT TO:<records@example.net>: 504 5.5.2 "
                                                        "<vm>: Helo command rejected 5.5.2 need fully-qualified "
                                                        "hostname\n"))
        << QStringList{QStringLiteral("EHLO")} + transactionCommands;
    // With resentBcc the envelope has two recipients. The step refuses only the first; the second
    // is still tried and accepted, and then the check resets and quits. The error line names only
    // the refused address.
    QTest::newRow("one recipient of two refused")
        << "en_US.UTF-8"
        << "clear" << false
        << QJsonObject{{QStringLiteral("resentBcc"), QStringLiteral("hidden@example.net")},
                       {QStringLiteral("%step"),
                        QStringLiteral("RCPT <records@example.net>: 550 5.1.1 <records@example.net>: Recipient address "
                                       "rejected")}}
        << 3
        << QStringList{QRegularExpression::escape(
               line(rcpt, QStringLiteral("550 5.1.1 <records@example.net>: Recipient address rejected"))
               + line(QStringLiteral("RCPT TO:<hidden@example.net>"), QStringLiteral("250 2.1.5 Ok")))}
        << unusable
            + QRegularExpression::escape(QStringLiteral("The server refused RCPT TO:<records@example.net>: 550 5.1.1 "
                                                        "<records@example.net>: Recipient address rejected\n"))
        << QStringList{QStringLiteral("EHLO"),
                       mail,
                       rcpt,
                       QStringLiteral("RCPT TO:<hidden@example.net>"),
                       QStringLiteral("RSET"),
                       QStringLiteral("QUIT")};
    // This row's stall timeout of 1 replaces the 10 from Waits, as the expected error text shows.
    // The session stops at RCPT with neither RSET nor QUIT.
    QTest::newRow("no reply to RCPT")
        << "en_US.UTF-8"
        << "clear" << false
        << QJsonObject{{QStringLiteral("smtpStallTimeout"), 1},
                       {QStringLiteral("%step"), QStringLiteral("RCPT: silent")}}
        << 3 << QStringList{QRegularExpression::escape(line(rcpt, QStringLiteral("None")) + QLatin1Char('\n'))}
        << unusable + QRegularExpression::escape(QStringLiteral("No reply to RCPT within 1 seconds\n"))
        << QStringList{QStringLiteral("EHLO"), mail, rcpt};
}

void TestCheck::check()
{
    QFETCH(QString, lang);
    QFETCH(QString, serverMode);
    QFETCH(bool, serverAuth);
    QFETCH(QJsonObject, changes);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);
    QFETCH(QString, error);
    QFETCH(QStringList, commands);

    SmtpTestServer::Options options;
    options.scripted = true;
    options.mode = serverMode;
    // The certificate and key are set in every mode, clear included.
    options.certFile = m_certificates.serverCert();
    options.keyFile = m_certificates.serverKey();
    if (serverAuth)
        options.auth = User + QLatin1Char(':') + Password;
    // %step belongs to the server, not to the program. take() both reads it and removes it, so it
    // never reaches the configuration.
    if (changes.contains(QStringLiteral("%step")))
        options.steps = QStringList{changes.take(QStringLiteral("%step")).toString()};
    // Replaces the placeholders in place with the paths of the generated CA files; other values
    // pass through unchanged.
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value() == QLatin1String("%ca"))
            it.value() = m_certificates.caFile();
        else if (it.value() == QLatin1String("%otherca"))
            it.value() = m_certificates.otherCaFile();
    }
    SmtpTestServer server(options);
    // This stays the closed port only in mode none, where no server is started; the "nothing
    // listening" row expects that connection to fail.
    quint16 port = SmtpTestServer::closedPort();
    if (serverMode != QLatin1String("none")) {
        QVERIFY2(server.start(), qPrintable(server.error()));
        port = server.port();
    }
    // Waits supplies the 10-second reply wait, and configure writes the port together with the
    // row's changes.
    ServiceDir service(Waits);
    QVERIFY(service.isValid());
    QVERIFY(service.configure(port, changes));

    // The row's locale goes in through the environment. The result's finished flag must hold
    // before its exit status and code mean anything.
    const ProgramRunner::Result result =
        ProgramRunner::run({QStringLiteral("--check"), service.configPath()}, ProgramRunner::environment(lang));
    QVERIFY(result.finished);
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.exitCode, exitCode);

    const bool french = lang.startsWith(QLatin1String("fr"));
    const QString title = french ? QStringLiteral("Vérification du serveur SMTP") : QStringLiteral("SMTP server check");
    const QString block = masked(checkBlock(result.out, title));
    // The block must open with the title, a newline, a rule of '-' as long as the title, and
    // another newline. On failure the whole standard output is shown.
    QVERIFY2(block.startsWith(title + QLatin1Char('\n') + QString(title.size(), QLatin1Char('-')) + QLatin1Char('\n')),
             qPrintable(result.out));
    for (const QString& expected : lines) {
        // Anchoring at the block's start or after a newline makes each expected text begin a line;
        // its own trailing newline ends it.
        const QRegularExpression pattern(QStringLiteral("(^|\\n)") + expected);
        QVERIFY2(pattern.match(block).hasMatch(), qPrintable(expected + QStringLiteral("\n---\n") + block));
    }
    // The dialogue trace of "verbose" goes to standard error too.
    const QStringList errors =
        masked(result.err).split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("^\\[t\\] ")));
    if (error.isEmpty()) {
        QVERIFY2(errors.isEmpty(), qPrintable(result.err));
    } else {
        // Exactly one message is allowed. The appended newline lets patterns that end in \n match,
        // and ^ and $ make the pattern cover the whole line.
        QCOMPARE(errors.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^") + error + QStringLiteral("$"))
                     .match(errors.first() + QLatin1Char('\n'))
                     .hasMatch(),
                 qPrintable(errors.first()));
    }
    // The configured password contains this bare value, so it is ruled out of both streams as
    // well. The wrong password's tail is checked separately.
    QVERIFY(!result.out.contains(Password) && !result.err.contains(Password));
    QVERIFY(!result.err.contains(QStringLiteral("Wr0ng-Passw0rd")));

    // The session as the server saw it: never the data of a message.
    if (serverMode != QLatin1String("none")) {
        QStringList received;
        for (const QString& entry : server.sessionLog()) {
            // Drops each entry's first space-separated field and keeps the rest. Connection events
            // are skipped, and EHLO loses its argument because the host name varies.
            const QString command = entry.section(QLatin1Char(' '), 1);
            if (command != QLatin1String("connect") && command != QLatin1String("close"))
                received.append(command.startsWith(QLatin1String("EHLO ")) ? QStringLiteral("EHLO") : command);
        }
        QCOMPARE(received, commands);
        // No row may reach DATA, and the server must hold no stored message.
        QCOMPARE(server.commandCount(QStringLiteral("DATA")), 0);
        QVERIFY(server.messages().isEmpty());
    }
}

void TestCheck::configurationErrorsExitWithOne()
{
    // The configuration is loaded as for a run: one that does not load ends
    // with the usual message and code, and no session is tried.
    ServiceDir service;
    // A configuration whose source is a number; it must fail to load before any session.
    QVERIFY(service.writeConfig("{\"source\": 1}"));
    const ProgramRunner::Result result = ProgramRunner::run({QStringLiteral("--check"), service.configPath()});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(masked(result.err).startsWith(QStringLiteral("[t] Failed to load configuration: ")),
             qPrintable(result.err));
    QVERIFY(!result.out.contains(QStringLiteral("SMTP server check")));
}

void TestCheck::signalEndsAWaitingCheck()
{
    // A server that never greets holds the check for the session's wait;
    // the administrator's Ctrl-C ends it at once, with nothing to finish.
    SmtpTestServer::Options options;
    // The server accepts the connection but never greets. The 600-second wait keeps the check
    // blocked far longer than the test's limits.
    options.steps = QStringList{QStringLiteral("GREETING: silent")};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceDir service;
    QVERIFY(service.configure(server.port(), {{QStringLiteral("smtpStallTimeout"), 600}}));

    ProgramRunner program;
    QVERIFY(program.start({QStringLiteral("--check"), service.configPath()}));
    // Polls every 50 ms for up to 30 seconds until the program has connected, so that the signal
    // arrives while it waits for the greeting.
    QDeadlineTimer deadline(30000);
    while (server.connectionCount() == 0 && !deadline.hasExpired())
        QTest::qWait(50);
    QCOMPARE(server.connectionCount(), 1);
    // Timing starts just before SIGINT, and the program must be gone within 5 seconds.
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(program.sendSignal(SIGINT));
    const ProgramRunner::Result result = program.finish(10000);
    QVERIFY(result.finished);
    QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
    // QProcess reports a process ended by a signal as CrashExit. The test therefore expects the
    // program to end by the signal itself rather than return an exit code.
    QCOMPARE(result.exitStatus, QProcess::CrashExit);
}

QTEST_GUILESS_MAIN(TestCheck)
#include "tst_check.moc"
