// The real program logging in with OAuth: the tests' token endpoint (HTTPS on
// 127.0.0.1 with the tests' CA) or a token command gives the access token,
// and the test SMTP server offers XOAUTH2 and OAUTHBEARER and checks it.

#include "ProgramRunner.h"
#include "SecretForms.h"
#include "ServiceDir.h"
#include "SmtpTestServer.h"
#include "TestCertificates.h"
#include "TokenEndpoint.h"

#include <InternalKeys.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

// The account name, used as smtpUser in the configuration, in the server's expected "user:token"
// pair and inside both initial responses built by initialResponses.
const QString User = QStringLiteral("archive@example.org");
// Passed both to the endpoint as --client-id and to the program as oauthClientId, so the client_id
// field the endpoint records can be compared with it.
const QString ClientId = QStringLiteral("quillpost-client");
// Long and distinctive, so that any of their encoded forms in the output is
// theirs; the characters that form encoding must carry are in them.
const QString ClientSecret = QStringLiteral("cs~Q8x+secret/of the client=Zk4%2Fw7");
// Given to the endpoint as --refresh-token and configured as oauthRefreshToken for the
// refresh-token grant; it is the first link of the rotation chain checked in
// tokenLastsAcrossCycles.
const QString RefreshToken = QStringLiteral("1//0refresh+token/of the=account-Nq3Xv9Lw2");
// The bearer token the SMTP server is set to accept in most tests; the endpoint issues it through
// --access-token and the token command prints it.
const QString AccessToken = QStringLiteral("ya29.a0AfB_access-token-accepted-7Hq2Zp9Kx4Lm");
// A token the server is never set to accept, except in the refused-login row of
// checkShowsTheLogin; given first, it forces a refusal and a renewal.
const QString StaleToken = QStringLiteral("ya29.a0AfB_access-token-refused-3Jd8Rt5Wv1Ns");
// Configured as oauthScope and compared with the scope field the endpoint received.
const QString Scope = QStringLiteral("https://outlook.office365.com/.default");
// What a token endpoint that never answers costs a cycle here.
const int TestWaitMs = 2000;

// The lines of a text, without the empty last one.
QStringList linesOf(const QString& text)
{
    // SkipEmptyParts also drops blank lines in the middle, so the line counts taken from standard
    // error count only non-empty lines.
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Label, a blank, dots up to column width, a blank and the value.
QString reportLine(const QString& label, int width, const QString& value)
{
    // The dots end at column width: for "OAuth grant" (11 characters) and width 80 there are 80 -
    // 11 - 1 = 68 dots, so the value starts at column 82.
    return label + QLatin1Char(' ') + QString(width - label.size() - 1, QLatin1Char('.')) + QLatin1Char(' ') + value;
}

// The initial responses that carry a token (RFC 7628 section 3.1 and
// Google's XOAUTH2): their base64 forms must not show either.
QStringList initialResponses(const QString& token, quint16 port)
{
    // The \x01 bytes are the SASL field separators. The chained arg() calls fill the lowest
    // remaining marker each time: User goes to %1, then port to %2, then token to %3. The port
    // matters because the OAUTHBEARER form names the server's port.
    return {QStringLiteral("user=%1\x01"
                           "auth=Bearer %2\x01\x01")
                .arg(User, token),
            QStringLiteral("n,a=%1,\x01host=127.0.0.1\x01port=%2\x01"
                           "auth=Bearer %3\x01\x01")
                .arg(User)
                .arg(port)
                .arg(token)};
}

// Waits until the program has ended count cycles.
bool waitForCycles(ProgramRunner& program, int count)
{
    // One deadline for the whole wait, not per cycle; the function gives up early once the program
    // has exited.
    QDeadlineTimer deadline(30000);
    // The output accumulates, so the count is cumulative: cycle N waits for the Nth "End of
    // cycle", whatever came before.
    while (program.out().count(QStringLiteral("End of cycle")) < count) {
        if (deadline.hasExpired() || !program.isRunning())
            return false;
        // A text that never comes: reads what does for a moment.
        program.waitForOutput(QStringLiteral("\x01"), 100);
    }
    // Reached only once the program has reported at least count ends of cycle.
    return true;
}

// The secret enciphered by InternalKeys and marked with the leading "E" the configuration expects
// for that form; keyFileOpenToOthersStopsTheStart changes the key-file environment variable around
// its call.
QString enciphered(const QString& clear)
{
    QString out;
    InternalKeys keys;
    keys.encrypt(clear, out);
    return QLatin1Char('E') + out;
}

// A secret in the form the configuration gives it: "C" clear, "B" base64,
// "E" enciphered with the tests' key file.
QString prefixed(const QString& form, const QString& clear)
{
    // Forms are matched exactly; any other value, including the empty string, falls through to the
    // clear "C" form.
    if (form == QLatin1String("E"))
        return enciphered(clear);
    // The base64 is taken over the UTF-8 bytes of the secret.
    if (form == QLatin1String("B"))
        return QLatin1Char('B') + QString::fromLatin1(clear.toUtf8().toBase64());
    return QLatin1Char('C') + clear;
}

} // namespace

// A QtTest class: each private slot runs as one test function, and each _data slot feeds rows to
// its namesake. initTestCase runs once first, and the certificates and the temporary directory it
// checks are shared by every test. Each test builds its own endpoint, SMTP server and service
// directory through setUp, then writes a configuration and runs the program.
class TestOAuthService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Generates the tests' certificates and checks the shared temporary directory; a failure here
    // stops the whole test case.
    void initTestCase();

    void eachGrantAndMechanismSends_data();
    void eachGrantAndMechanismSends();
    void tokenLastsAcrossCycles_data();
    void tokenLastsAcrossCycles();
    void refusedTokenIsRenewedOnce_data();
    void refusedTokenIsRenewedOnce();
    void sessionsRenewOnceForTheCycle_data();
    void sessionsRenewOnceForTheCycle();
    // Needs no rows: it checks a pass with an empty source directory.
    void idlePassFetchesNoToken();
    void endpointFailureStopsTheCycle_data();
    void endpointFailureStopsTheCycle();
    void signalEndsTheTokenWait_data();
    void signalEndsTheTokenWait();
    void checkShowsTheLogin_data();
    void checkShowsTheLogin();
    // Runs on its own key file, so the shared one keeps its mode.
    void keyFileOpenToOthersStopsTheStart();

private:
    // What a test runs against: the token endpoint (none when the tokens
    // come from a command), the SMTP server that takes one bearer token, and
    // the service's directory with its messages.
    struct Setup {
        // Null when the tokens come from a command, so callers get null from endpoint.get() and
        // oauthKeys leaves out every endpoint key.
        std::unique_ptr<TokenEndpoint> endpoint;
        std::unique_ptr<SmtpTestServer> server;
        // Checked with isValid before messages are added; a failed check makes setUp return null.
        ServiceDir files;
    };
    // The endpoint with the tests' certificate and these options, unless
    // endpointArguments is null; null, with a warning, when a part does not
    // start.
    std::unique_ptr<Setup> setUp(const QStringList* endpointArguments, const QString& serverToken,
                                 const QStringList& messages = {QStringLiteral("meeting-notes.eml")});
    // The configuration keys of a login with mechanism through the endpoint
    // (grant "client credentials" or "refresh token"), or through the token
    // command when endpoint is null; the secrets in the given form.
    QJsonObject oauthKeys(const QString& mechanism, const TokenEndpoint* endpoint, const QString& grant,
                          const QString& form) const;
    // A token command that prints the tokens in turn, the last one from then
    // on, and counts its runs in runLog().
    QString tokenCommand(const QStringList& tokens) const;
    // One path in the shared directory for every test, so each script writer removes it first and
    // run counts start at zero.
    QString runLog() const { return m_dir.filePath(QStringLiteral("runs.log")); }
    // The number of lines in the run log, each one a run of the token command; 0 when the log does
    // not exist.
    int commandRuns() const;

    // Made once in initTestCase; gives the endpoint its certificate and the configuration its CA
    // file.
    TestCertificates m_certificates;
    // Holds the token scripts and the run log; removed with the test object.
    QTemporaryDir m_dir;
};

void TestOAuthService::initTestCase()
{
    QVERIFY2(m_certificates.generate(), qPrintable(m_certificates.error()));
    QVERIFY(m_dir.isValid());
}

std::unique_ptr<TestOAuthService::Setup>
TestOAuthService::setUp(const QStringList* endpointArguments, const QString& serverToken, const QStringList& messages)
{
    // Allocated first so that each early return drops it, and the unique_ptr members destroy
    // whatever parts had already started.
    auto setup = std::make_unique<Setup>();
    if (endpointArguments) {
        // The endpoint is given the same client id, secret and refresh token as the configuration,
        // with the test's own options appended after them.
        setup->endpoint = std::make_unique<TokenEndpoint>(QStringList{QStringLiteral("--client-id"), ClientId,
                                                                      QStringLiteral("--client-secret"), ClientSecret,
                                                                      QStringLiteral("--refresh-token"), RefreshToken}
                                                          + *endpointArguments);
        if (!setup->endpoint->start(&m_certificates)) {
            qWarning("%s", qPrintable(setup->endpoint->error()));
            return nullptr;
        }
    }
    SmtpTestServer::Options options;
    // The server takes exactly one "user:token" pair, so only that token logs in as User.
    options.oauth = User + QLatin1Char(':') + serverToken;
    setup->server = std::make_unique<SmtpTestServer>(options);
    if (!setup->server->start()) {
        qWarning("%s", qPrintable(setup->server->error()));
        return nullptr;
    }
    // Any part that fails to come up makes the whole setup null, which the tests catch with
    // QVERIFY(setup).
    if (!setup->files.isValid())
        return nullptr;
    // Each name becomes a file of the service directory; the default is the single
    // meeting-notes.eml.
    for (const QString& name : messages) {
        if (!setup->files.addMessage(name))
            return nullptr;
    }
    return setup;
}

QJsonObject TestOAuthService::oauthKeys(const QString& mechanism, const TokenEndpoint* endpoint, const QString& grant,
                                        const QString& form) const
{
    // The two keys every OAuth login has; with a null endpoint the caller adds oauthTokenCommand
    // itself.
    QJsonObject keys{{QStringLiteral("smtpAuthentication"), mechanism}, {QStringLiteral("smtpUser"), User}};
    if (!endpoint)
        return keys;
    keys.insert(QStringLiteral("oauthTokenUrl"), endpoint->url());
    keys.insert(QStringLiteral("oauthClientId"), ClientId);
    // The secret goes through prefixed, so its form column decides how it appears in the
    // configuration.
    keys.insert(QStringLiteral("oauthClientSecret"), prefixed(form, ClientSecret));
    keys.insert(QStringLiteral("oauthScope"), Scope);
    // Lets the program verify the endpoint's certificate, which the tests' CA issued.
    keys.insert(QStringLiteral("oauthCACertFile"), m_certificates.caFile());
    // Only this grant string adds a refresh token; "client credentials" and any other value, empty
    // included, leave it out.
    if (grant == QLatin1String("refresh token"))
        keys.insert(QStringLiteral("oauthRefreshToken"), prefixed(form, RefreshToken));
    return keys;
}

// The script appends a line to the run log, counts the lines, and prints token N on run N; from
// the last token on, every run prints that one. Example: {StaleToken, AccessToken} prints
// StaleToken on run 1 and AccessToken on every later run. The list must not be empty.
QString TestOAuthService::tokenCommand(const QStringList& tokens) const
{
    // A log left by an earlier script would shift the run numbers the script compares against.
    QFile::remove(runLog());
    const QString script = m_dir.filePath(QStringLiteral("token-helper"));
    // wc -l runs after the append, so the first run sees 1.
    QString text = QStringLiteral("#!/bin/sh\necho run >> '%1'\nruns=$(wc -l < '%1')\n").arg(runLog());
    for (qsizetype index = 0; index + 1 < tokens.size(); ++index)
        text += QStringLiteral("[ \"$runs\" -eq %1 ] && { echo '%2'; exit 0; }\n").arg(index + 1).arg(tokens.at(index));
    text += QStringLiteral("echo '%1'\n").arg(tokens.last());
    QFile file(script);
    // An empty path on failure; the caller still puts it into the configuration.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0)
        return QString();
    file.close();
    // Owner read, write and execute, so the program can run the script.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return script;
}

int TestOAuthService::commandRuns() const
{
    QFile log(runLog());
    // A missing log reads as 0 runs, which idlePassFetchesNoToken relies on.
    return log.open(QIODevice::ReadOnly) ? int(log.readAll().count('\n')) : 0;
}

void TestOAuthService::eachGrantAndMechanismSends_data()
{
    // With "command" no endpoint is started, and the token comes from a script.
    QTest::addColumn<QString>("grant"); // "client credentials", "refresh token" or "command"
    QTest::addColumn<QString>("mechanism");
    QTest::addColumn<QString>("verbose");
    QTest::addColumn<QString>("form");  // of the secrets
    QTest::addColumn<QString>("login"); // the server's record of it

    // Every trace mode, every form of the secrets, each grant with each mechanism.
    // clang-format off
    QTest::newRow("client credentials, XOAUTH2") << "client credentials" << "xoauth2" << "all" << "E" << "XOAUTH2 accepted";
    QTest::newRow("client credentials, OAUTHBEARER") << "client credentials" << "oauthbearer" << "commands" << "C" << "OAUTHBEARER accepted";
    QTest::newRow("refresh token, XOAUTH2") << "refresh token" << "xoauth2" << "commands" << "B" << "XOAUTH2 accepted";
    // The mechanism is written in mixed case here while the expected login is OAUTHBEARER, so this
    // row checks that its case does not matter.
    QTest::newRow("refresh token, OAUTHBEARER") << "refresh token" << "OAuthBearer" << "all" << "E" << "OAUTHBEARER accepted";
    // Verbose "none" with the command grant: the grant line must show in the report even without a
    // trace.
    QTest::newRow("command, XOAUTH2") << "command" << "xoauth2" << "none" << "C" << "XOAUTH2 accepted";
    QTest::newRow("command, OAUTHBEARER") << "command" << "oauthbearer" << "all" << "C" << "OAUTHBEARER accepted";
    // clang-format on
}

void TestOAuthService::eachGrantAndMechanismSends()
{
    QFETCH(QString, grant);
    QFETCH(QString, mechanism);
    QFETCH(QString, verbose);
    QFETCH(QString, form);
    QFETCH(QString, login);

    // The command grant starts no endpoint; the server always expects AccessToken.
    const bool command = grant == QLatin1String("command");
    const QStringList arguments{QStringLiteral("--access-token"), AccessToken};
    const std::unique_ptr<Setup> setup = setUp(command ? nullptr : &arguments, AccessToken);
    QVERIFY(setup);
    const ServiceDir& files = setup->files;
    SmtpTestServer& server = *setup->server;
    const TokenEndpoint* endpoint = setup->endpoint.get();
    // The grant string only matters when there is an endpoint.
    QJsonObject keys = oauthKeys(mechanism, endpoint, grant, form);
    if (command) {
        const QString script = tokenCommand({AccessToken});
        // The command is an array: the script, then its arguments.
        keys.insert(QStringLiteral("oauthTokenCommand"), QJsonArray{script, QStringLiteral("--for"), User});
    }
    // One pass, then exit; with delete the sent file leaves the source directory, which the test
    // checks below.
    keys.insert(QStringLiteral("oneShot"), true);
    keys.insert(QStringLiteral("delete"), true);
    keys.insert(QStringLiteral("verbose"), verbose);
    QVERIFY(files.configure(server.port(), keys));

    // The static run waits for the program to end and collects its output and exit code.
    const ProgramRunner::Result result = ProgramRunner::run({files.configPath()});
    QVERIFY(result.finished);
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QCOMPARE(server.messages().size(), 1);
    QVERIFY(!QFile::exists(files.path(QStringLiteral("source/meeting-notes.eml"))));
    QCOMPARE(server.logins(), QStringList{login});
    // A whole report line at width 80 ending in a newline, e.g. "OAuth grant", 68 dots, then the
    // grant.
    QVERIFY(result.out.contains(reportLine(QStringLiteral("OAuth grant"), 80, grant) + QLatin1Char('\n')));

    // The raw secrets and both initial responses with AccessToken; an empty leakedSecret result
    // means none of them showed.
    QStringList secrets{ClientSecret, RefreshToken, AccessToken};
    secrets += initialResponses(AccessToken, server.port());
    if (command) {
        QCOMPARE(commandRuns(), 1);
    } else {
        // Exactly one token request for the one message of the pass.
        const QList<TokenEndpoint::Request> requests = endpoint->requests(QStringLiteral("/token"));
        QCOMPARE(requests.size(), 1);
        const QJsonObject fields = requests.first().form;
        QCOMPARE(fields.value(QLatin1String("grant_type")).toString(),
                 grant == QLatin1String("refresh token") ? QStringLiteral("refresh_token")
                                                         : QStringLiteral("client_credentials"));
        QCOMPARE(fields.value(QLatin1String("client_id")).toString(), ClientId);
        QCOMPARE(fields.value(QLatin1String("client_secret")).toString(), ClientSecret);
        QCOMPARE(fields.value(QLatin1String("scope")).toString(), Scope);
        // For client credentials the field is absent, so value() gives an empty string and the
        // comparison is with QString().
        QCOMPARE(fields.value(QLatin1String("refresh_token")).toString(),
                 grant == QLatin1String("refresh token") ? RefreshToken : QString());
        QVERIFY(result.out.contains(
            reportLine(QStringLiteral("OAuth token endpoint host"), 80, QStringLiteral("127.0.0.1"))));
        // The secrets as the configuration gives them, the enciphered ones too.
        secrets << keys.value(QLatin1String("oauthClientSecret")).toString().mid(1);
        const QString refresh = keys.value(QLatin1String("oauthRefreshToken")).toString();
        if (!refresh.isEmpty())
            secrets << refresh.mid(1);
    }
    // The output is searched together with what dumpedData finds in it.
    const QString leak = leakedSecret(result.out + result.err + dumpedData(result.out), secrets);
    QVERIFY2(leak.isEmpty(), qPrintable(QStringLiteral("%1 shows in:\n%2%3").arg(leak, result.out, result.err)));
}

void TestOAuthService::tokenLastsAcrossCycles_data()
{
    // The lifetime the endpoint gives its token, in seconds.
    QTest::addColumn<int>("expiresIn");
    QTest::addColumn<bool>("rotate");
    // Expected number of token requests over the three cycles.
    QTest::addColumn<int>("requests"); // for three cycles

    // A token is kept while it has more than a minute left.
    QTest::newRow("an hour: one request") << 3600 << false << 1;
    // Each refresh replaces the refresh token, which the reload must keep.
    QTest::newRow("30 s: one request a cycle, refresh token rotated") << 30 << true << 3;
}

void TestOAuthService::tokenLastsAcrossCycles()
{
    QFETCH(int, expiresIn);
    QFETCH(bool, rotate);
    QFETCH(int, requests);

    QStringList arguments{QStringLiteral("--access-token"), AccessToken, QStringLiteral("--expires-in"),
                          QString::number(expiresIn)};
    if (rotate)
        arguments << QStringLiteral("--rotate");
    // One message at the start; the loop adds the others one at a time.
    const std::unique_ptr<Setup> setup = setUp(&arguments, AccessToken, {QStringLiteral("1.eml")});
    QVERIFY(setup);
    const ServiceDir& files = setup->files;
    SmtpTestServer& server = *setup->server;
    const TokenEndpoint* endpoint = setup->endpoint.get();
    // The rotating case needs a refresh token, so it takes the refresh-token grant; the other
    // takes client credentials.
    QJsonObject keys =
        oauthKeys(QStringLiteral("xoauth2"), endpoint,
                  rotate ? QStringLiteral("refresh token") : QStringLiteral("client credentials"), QStringLiteral("C"));
    // A file that appears starts a cycle a moment later.
    keys.insert(QStringLiteral("immediatePickup"), true);
    keys.insert(QStringLiteral("delete"), true);
    keys.insert(QStringLiteral("waitingTime"), 60);
    QVERIFY(files.configure(server.port(), keys));

    ProgramRunner program;
    QVERIFY(program.start({files.configPath()}));
    // Each turn waits until the server holds cycle messages and the program has ended cycle
    // cycles, then drops the next file to start the next cycle.
    for (int cycle = 1; cycle <= 3; ++cycle) {
        QVERIFY2(server.waitForMessages(cycle, 30000), qPrintable(program.out() + program.err()));
        QVERIFY2(waitForCycles(program, cycle), qPrintable(program.out()));
        // The reload comes after the first cycle only, so cycles two and three run on the reloaded
        // configuration.
        if (cycle == 1) {
            // A reload keeps the token source, with its token and its
            // refresh token.
            QVERIFY(program.sendSignal(SIGHUP));
            // The grant line printed again after the reload message shows the reloaded
            // configuration was read.
            QVERIFY(program.waitForOutput(QStringLiteral("Hot-reloading configuration")));
            QVERIFY(program.waitForOutput(QStringLiteral("OAuth grant")));
        }
        // Cycles one and two add 2.eml and 3.eml; after the third no more file comes.
        if (cycle < 3)
            QVERIFY(files.addMessage(QStringLiteral("%1.eml").arg(cycle + 1)));
    }
    // A SIGTERM stop must end with exit code 0 and nothing on standard error.
    QVERIFY(program.sendSignal(SIGTERM));
    const ProgramRunner::Result result = program.finish();
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());

    const QList<TokenEndpoint::Request> sent = endpoint->requests(QStringLiteral("/token"));
    // 3600 s gives 1 request; 30 s is under a minute, so each of the 3 cycles asks again.
    QCOMPARE(sent.size(), requests);
    // The connection is not kept: each cycle logs in again.
    QCOMPARE(server.logins(), QStringList(3, QStringLiteral("XOAUTH2 accepted")));
    qInfo("%d token request(s) for 3 cycles with expires_in %d", int(sent.size()), expiresIn);
    QString expected = RefreshToken;
    // Each answer must be a token. With rotation, each request must send the refresh token the
    // previous answer issued, starting from RefreshToken, so a reload that lost the rotated token
    // would break the chain.
    for (const TokenEndpoint::Request& request : sent) {
        QCOMPARE(request.answer, QStringLiteral("token"));
        if (rotate) {
            QCOMPARE(request.form.value(QLatin1String("refresh_token")).toString(), expected);
            expected = request.issued.value(QLatin1String("refresh_token")).toString();
        }
    }
}

void TestOAuthService::refusedTokenIsRenewedOnce_data()
{
    QTest::addColumn<QString>("mechanism");
    QTest::addColumn<bool>("command");
    QTest::addColumn<QStringList>("tokens"); // given in turn
    QTest::addColumn<QStringList>("logins");
    // The text the second refusal's error line quotes; an empty value means the message was sent.
    QTest::addColumn<QString>("refusal"); // what the second refusal quotes; empty: the message went

    // Renewed: the first token is refused, the second is accepted. Stale: every request or run
    // gives the refused token.
    const QStringList renewed{StaleToken, AccessToken};
    const QStringList stale{StaleToken};
    // The server's error challenge, decoded.
    const QString challenge =
        QStringLiteral("334 {\"status\": \"401\", \"schemes\": \"bearer\", \"scope\": \"https://mail.google.com/\"}");
    const QString refused535 = QStringLiteral("535 5.7.8 Username and Password not accepted");
    // The XOAUTH2 rows come once for the endpoint and once for the command; the OAUTHBEARER rows
    // use the endpoint only.
    for (const bool command : {false, true}) {
        const char* source = command ? "command" : "endpoint";
        QTest::addRow("XOAUTH2, %s: renewed, then accepted", source)
            << "xoauth2" << command << renewed
            << QStringList{QStringLiteral("XOAUTH2 refused: wrong bearer token"), QStringLiteral("XOAUTH2 accepted")}
            << QString();
        // libcurl gives XOAUTH2 up at the error challenge.
        QTest::addRow("XOAUTH2, %s: refused twice", source)
            << "xoauth2" << command << stale << QStringList(2, QStringLiteral("XOAUTH2 refused: wrong bearer token"))
            << challenge;
    }
    QTest::newRow("OAUTHBEARER, endpoint: renewed, then accepted")
        << "oauthbearer" << false << renewed
        << QStringList{QStringLiteral("OAUTHBEARER refused: wrong bearer token"),
                       QStringLiteral("OAUTHBEARER accepted")}
        << QString();
    // OAUTHBEARER answers the error challenge, and gets the 535.
    QTest::newRow("OAUTHBEARER, endpoint: refused twice")
        << "oauthbearer" << false << stale << QStringList(2, QStringLiteral("OAUTHBEARER refused: wrong bearer token"))
        << refused535;
}

void TestOAuthService::refusedTokenIsRenewedOnce()
{
    QFETCH(QString, mechanism);
    QFETCH(bool, command);
    QFETCH(QStringList, tokens);
    QFETCH(QStringList, logins);
    QFETCH(QString, refusal);

    QStringList arguments;
    // Each token as its own --access-token option, in the order given.
    for (const QString& token : tokens)
        arguments << QStringLiteral("--access-token") << token;
    const std::unique_ptr<Setup> setup =
        setUp(command ? nullptr : &arguments, AccessToken, {QStringLiteral("1.eml"), QStringLiteral("2.eml")});
    QVERIFY(setup);
    const ServiceDir& files = setup->files;
    SmtpTestServer& server = *setup->server;
    const TokenEndpoint* endpoint = setup->endpoint.get();
    QJsonObject keys = oauthKeys(mechanism, endpoint, QStringLiteral("client credentials"), QStringLiteral("C"));
    if (command)
        keys.insert(QStringLiteral("oauthTokenCommand"), QJsonArray{tokenCommand(tokens)});
    keys.insert(QStringLiteral("oneShot"), true);
    keys.insert(QStringLiteral("delete"), true);
    keys.insert(QStringLiteral("verbose"), QStringLiteral("commands"));
    QVERIFY(files.configure(server.port(), keys));

    const ProgramRunner::Result result = ProgramRunner::run({files.configPath()});
    QVERIFY(result.finished);
    QCOMPARE(server.logins(), logins);
    // One token when the session opened, one more after the refusal.
    QCOMPARE(command ? commandRuns() : int(endpoint->requests(QStringLiteral("/token")).size()), 2);
    const QString leak =
        leakedSecret(result.out + result.err,
                     QStringList{ClientSecret, AccessToken, StaleToken} + initialResponses(StaleToken, server.port())
                         + initialResponses(AccessToken, server.port()));
    QVERIFY2(leak.isEmpty(), qPrintable(QStringLiteral("%1 shows in:\n%2").arg(leak, result.err)));

    // Renewal worked: both messages went and the pass ended with 0.
    if (refusal.isEmpty()) {
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        QCOMPARE(server.messages().size(), 2);
        return;
    }
    // The session failed for the cycle: no message went, both files stay,
    // and the pass says so.
    QCOMPARE(result.exitCode, 4);
    QCOMPARE(server.messages().size(), 0);
    QVERIFY(QFile::exists(files.path(QStringLiteral("source/1.eml"))));
    QVERIFY(QFile::exists(files.path(QStringLiteral("source/2.eml"))));
    QVERIFY2(result.err.contains(
                 QStringLiteral("SMTP session failed (the SMTP server refused the new OAuth access "
                                "token too: %1): sending stopped, 1 file(s) kept after a failure, 1 left for the next "
                                "cycle\n")
                     .arg(refusal)),
             qPrintable(result.err));
    // The pass summary counts two files found and one kept after the failure.
    QVERIFY(result.out.contains(QStringLiteral("2 file(s) found, 0 sent, 1 kept after a failure, 0 skipped")));
}

void TestOAuthService::sessionsRenewOnceForTheCycle_data()
{
    QTest::addColumn<bool>("command");
    // One file per session, so each session has a file to send.
    QTest::addColumn<int>("sessions");       // as many files as sessions
    QTest::addColumn<QStringList>("tokens"); // given in turn

    // A revoked token: the first session refused renews it, the others take
    // the new one without asking again.
    QTest::newRow("3 sessions, endpoint, revoked token") << false << 3 << QStringList{StaleToken, AccessToken};
    QTest::newRow("3 sessions, command, revoked token") << true << 3 << QStringList{StaleToken, AccessToken};
    // Every token refused: one renewal, then the cycle stops.
    QTest::newRow("4 sessions, endpoint, every token refused") << false << 4 << QStringList{StaleToken};
    QTest::newRow("4 sessions, command, every token refused") << true << 4 << QStringList{StaleToken};
}

void TestOAuthService::sessionsRenewOnceForTheCycle()
{
    QFETCH(bool, command);
    QFETCH(int, sessions);
    QFETCH(QStringList, tokens);

    QStringList arguments;
    for (const QString& token : tokens)
        arguments << QStringLiteral("--access-token") << token;
    QStringList messages;
    for (int index = 1; index <= sessions; ++index)
        messages << QStringLiteral("%1.eml").arg(index);
    // The server accepts only AccessToken.
    const std::unique_ptr<Setup> setup = setUp(command ? nullptr : &arguments, AccessToken, messages);
    QVERIFY(setup);
    const ServiceDir& files = setup->files;
    SmtpTestServer& server = *setup->server;
    const TokenEndpoint* endpoint = setup->endpoint.get();
    QJsonObject keys =
        oauthKeys(QStringLiteral("xoauth2"), endpoint, QStringLiteral("client credentials"), QStringLiteral("C"));
    if (command)
        keys.insert(QStringLiteral("oauthTokenCommand"), QJsonArray{tokenCommand(tokens)});
    keys.insert(QStringLiteral("oneShot"), true);
    keys.insert(QStringLiteral("delete"), true);
    // As many SMTP sessions as files, so every session needs a token.
    keys.insert(QStringLiteral("smtpSessions"), sessions);
    QVERIFY(files.configure(server.port(), keys));

    const ProgramRunner::Result result = ProgramRunner::run({files.configPath()});
    QVERIFY(result.finished);
    // The README's promise: at most two token requests a cycle, whatever
    // the number of sessions.
    QCOMPARE(command ? commandRuns() : int(endpoint->requests(QStringLiteral("/token")).size()), 2);
    // The last token is the one given from then on; only AccessToken is accepted.
    const bool renewed = tokens.last() == AccessToken;
    if (renewed) {
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        QCOMPARE(server.messages().size(), sessions);
        QCOMPARE(server.logins().count(QStringLiteral("XOAUTH2 accepted")), sessions);
        QCOMPARE(result.err, QString());
        return;
    }
    // Each session tried the first token, then the renewed one: its file
    // has one line, the cycle one line of its stop, and every file stays.
    QCOMPARE(result.exitCode, 4);
    QCOMPARE(server.messages().size(), 0);
    // Not one session logged in, so every session saw only refusals.
    QVERIFY(!server.logins().contains(QStringLiteral("XOAUTH2 accepted")));
    const QStringList errors = linesOf(result.err);
    // Exactly one line for the stop of the cycle, however many sessions failed.
    QCOMPARE(errors.filter(QStringLiteral("SMTP session failed (")).size(), 1);
    const QStringList fileLines = errors.filter(QStringLiteral("-> File ["));
    // Every other non-empty line of standard error is a file line; any other text would break the
    // count.
    QCOMPARE(fileLines.size() + 1, errors.size());
    for (const QString& name : messages) {
        QVERIFY(QFile::exists(files.path(QStringLiteral("source/") + name)));
        // A file is named in one file line at most.
        QVERIFY(fileLines.filter(name).size() <= 1);
    }
    // At least one file line and at most one per session.
    QVERIFY(!fileLines.isEmpty() && fileLines.size() <= sessions);
}

void TestOAuthService::idlePassFetchesNoToken()
{
    // Nothing to send: no session opens, no token is asked for, the server
    // is not even connected to.
    const std::unique_ptr<Setup> setup = setUp(nullptr, AccessToken, {});
    QVERIFY(setup);
    const ServiceDir& files = setup->files;
    SmtpTestServer& server = *setup->server;
    // Mechanism and user only; the grant and form are ignored without an endpoint.
    QJsonObject keys = oauthKeys(QStringLiteral("xoauth2"), nullptr, QString(), QString());
    // tokenCommand also removes the run log, so a count of 0 below proves the script never ran.
    keys.insert(QStringLiteral("oauthTokenCommand"), QJsonArray{tokenCommand({AccessToken})});
    keys.insert(QStringLiteral("oneShot"), true);
    QVERIFY(files.configure(server.port(), keys));

    const ProgramRunner::Result result = ProgramRunner::run({files.configPath()});
    QVERIFY(result.finished);
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QCOMPARE(result.err, QString());
    QCOMPARE(commandRuns(), 0);
    // No SMTP connection was made at all.
    QCOMPARE(server.connectionCount(), 0);
    QVERIFY(!result.out.contains(QStringLiteral("SMTP session opened")));
    // The re-send count is reported as 0.
    QVERIFY(result.out.contains(QStringLiteral("Number of EML files to be re-sent: 0\n")));
    QVERIFY(result.out.contains(QStringLiteral("0 file(s) found, 0 sent")));
}

void TestOAuthService::endpointFailureStopsTheCycle_data()
{
    // Given to the endpoint through --answers.
    QTest::addColumn<QString>("answers"); // of the endpoint; empty: nothing listens
    QTest::addColumn<QString>("cause");   // after the endpoint's name

    QTest::newRow("400 invalid_grant") << "invalid_grant*"
                                       << "invalid_grant: Token has been expired or revoked.";
    QTest::newRow("500") << "500*"
                         << "HTTP status 500";
    QTest::newRow("garbage") << "garbage*"
                             << "the answer is not JSON";
    // With TestWaitMs at 2000 the cause reads "no answer within 2 seconds", matching oauthTimeout
    // below.
    QTest::newRow("no answer") << "silent*" << QStringLiteral("no answer within %1 seconds").arg(TestWaitMs / 1000);
    // With an empty cause only the "OAuth token endpoint <url>: " prefix is checked.
    QTest::newRow("nothing listens") << ""
                                     << "";
}

void TestOAuthService::endpointFailureStopsTheCycle()
{
    QFETCH(QString, answers);
    QFETCH(QString, cause);

    // An empty answers column starts no endpoint at all.
    const bool listening = !answers.isEmpty();
    const QStringList arguments{QStringLiteral("--answers"), answers};
    const std::unique_ptr<Setup> setup = setUp(listening ? &arguments : nullptr, AccessToken);
    QVERIFY(setup);
    const ServiceDir& files = setup->files;
    SmtpTestServer& server = *setup->server;
    const TokenEndpoint* endpoint = setup->endpoint.get();
    QJsonObject keys =
        oauthKeys(QStringLiteral("xoauth2"), endpoint, QStringLiteral("refresh token"), QStringLiteral("C"));
    // Without an endpoint the URL points at SmtpTestServer::closedPort().
    const QString url =
        listening ? endpoint->url() : QStringLiteral("https://127.0.0.1:%1/token").arg(SmtpTestServer::closedPort());
    // oauthKeys gives no endpoint keys without an endpoint, so they are added by hand in the clear
    // form, without a CA file.
    if (!listening) {
        keys = oauthKeys(QStringLiteral("xoauth2"), nullptr, QString(), QString());
        keys.insert(QStringLiteral("oauthTokenUrl"), url);
        keys.insert(QStringLiteral("oauthClientId"), ClientId);
        keys.insert(QStringLiteral("oauthClientSecret"), QLatin1Char('C') + ClientSecret);
        keys.insert(QStringLiteral("oauthRefreshToken"), QLatin1Char('C') + RefreshToken);
    }
    keys.insert(QStringLiteral("oneShot"), true);
    keys.insert(QStringLiteral("delete"), true);
    // The timeout key takes seconds: 2 here.
    keys.insert(QStringLiteral("oauthTimeout"), TestWaitMs / 1000);
    QVERIFY(files.configure(server.port(), keys));

    QElapsedTimer clock;
    clock.start();
    const ProgramRunner::Result result = ProgramRunner::run({files.configPath()});
    QVERIFY(result.finished);
    // Bounds the run at 15 s, so the silent case must end by the configured timeout and not by the
    // runner.
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));

    // The file waits for the next pass; nothing tried to log in.
    QCOMPARE(result.exitCode, 4);
    QVERIFY(QFile::exists(files.path(QStringLiteral("source/meeting-notes.eml"))));
    QCOMPARE(server.connectionCount(), 0);
    // One request only, with no retry in the pass.
    if (listening)
        QCOMPARE(endpoint->requests(QStringLiteral("/token")).size(), 1);
    // One line, naming the endpoint and the cause, never a secret.
    const QStringList errors = linesOf(result.err);
    QCOMPARE(errors.size(), 1);
    const QString named = QStringLiteral("OAuth token endpoint %1: ").arg(url);
    QVERIFY2(errors.first().contains(named + cause), qPrintable(errors.first()));
    const QString leak = leakedSecret(result.out + result.err, {ClientSecret, RefreshToken});
    QVERIFY2(leak.isEmpty(), qPrintable(leak));
    // The file is counted as left, not as kept after a failure.
    QVERIFY(result.out.contains(QStringLiteral("1 file(s) found, 0 sent, 0 kept after a failure, 0 skipped "
                                               "(held by another instance or still being written), 1 left")));
}

void TestOAuthService::signalEndsTheTokenWait_data()
{
    // One row per token source that can hang.
    QTest::addColumn<bool>("command"); // false: the endpoint

    QTest::newRow("endpoint that does not answer") << false;
    QTest::newRow("command that does not end") << true;
}

void TestOAuthService::signalEndsTheTokenWait()
{
    QFETCH(bool, command);

    // Only used when the endpoint row runs; the command row starts no endpoint.
    const QStringList arguments{QStringLiteral("--answers"), QStringLiteral("silent*")};
    const std::unique_ptr<Setup> setup = setUp(command ? nullptr : &arguments, AccessToken);
    QVERIFY(setup);
    const ServiceDir& files = setup->files;
    SmtpTestServer& server = *setup->server;
    const TokenEndpoint* endpoint = setup->endpoint.get();
    QJsonObject keys =
        oauthKeys(QStringLiteral("xoauth2"), endpoint, QStringLiteral("client credentials"), QStringLiteral("C"));
    if (command) {
        // Removed so that commandRuns counts this script's runs only.
        QFile::remove(runLog());
        const QString script = m_dir.filePath(QStringLiteral("silent-token-helper"));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The script logs its run, then exec sleep 600 keeps it running far longer than the test
        // waits.
        QVERIFY(file.write(QStringLiteral("#!/bin/sh\necho run >> '%1'\nexec sleep 600\n").arg(runLog()).toUtf8()) > 0);
        file.close();
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        keys.insert(QStringLiteral("oauthTokenCommand"), QJsonArray{script});
    }
    // The longest wait allowed: only the signal can end it before the
    // runner gives up on the program.
    keys.insert(QStringLiteral("oauthTimeout"), 600);
    QVERIFY(files.configure(server.port(), keys));

    ProgramRunner program;
    QVERIFY(program.start({files.configPath()}));
    // The signal is sent only once the token request or the command run is under way, so it lands
    // during the token wait.
    if (command)
        QTRY_VERIFY_WITH_TIMEOUT(commandRuns() == 1, 30000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(endpoint->requests(QStringLiteral("/token")).size() == 1, 30000);
    QVERIFY(program.sendSignal(SIGTERM));
    const ProgramRunner::Result result = program.finish();
    // The program must end within the runner's wait, which only the signal can bring about.
    QVERIFY2(result.finished, qPrintable(result.out + result.err));
    QCOMPARE(result.exitCode, 0);
    // A stop, not a failure: no error line, the file waits for the next pass.
    QCOMPARE(result.err, QString());
    QVERIFY2(result.out.contains(QStringLiteral("Stop requested: sending stopped, 1 file(s) left for the next pass")),
             qPrintable(result.out));
    QVERIFY(QFile::exists(files.path(QStringLiteral("source/meeting-notes.eml"))));
    // The signal came before any login, so no SMTP connection was made.
    QCOMPARE(server.connectionCount(), 0);
}

void TestOAuthService::checkShowsTheLogin_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("source"); // "endpoint", "refusing endpoint" or "command"
    QTest::addColumn<QString>("token");  // what the server expects
    QTest::addColumn<int>("exitCode");
    // Each line must appear as a whole line of the check's output.
    QTest::addColumn<QStringList>("lines"); // of the check's block, whole
    QTest::addColumn<QString>("error");     // in standard error; empty: none

    // The check's block is 60 columns wide, the report of a pass 80.
    const auto line = [](const char* label, const QString& value) {
        return reportLine(QString::fromUtf8(label), 60, value);
    };
    QTest::newRow("client credentials") << "en_US.UTF-8"
                                        << "endpoint" << AccessToken << 0
                                        << QStringList{line("Authentication mechanism", QStringLiteral("XOAUTH2")),
                                                       line("OAuth grant", QStringLiteral("client credentials")),
                                                       line("OAuth token endpoint host", QStringLiteral("127.0.0.1")),
                                                       line("OAuth access token",
                                                            QStringLiteral("token obtained, valid 60 min")),
                                                       line("Login", QStringLiteral("XOAUTH2 as ") + User)}
                                        << QString();
    // The French environment must translate the labels and the values, dots included.
    QTest::newRow("client credentials, in French")
        << "fr_FR.UTF-8"
        << "endpoint" << AccessToken << 0
        << QStringList{line("Mécanisme d'authentification", QStringLiteral("XOAUTH2")),
                       line("Type d'autorisation OAuth", QStringLiteral("identifiants du client")),
                       line("Jeton d'accès OAuth", QStringLiteral("jeton obtenu, valable 60 min"))}
        << QString();
    QTest::newRow("command") << "en_US.UTF-8"
                             << "command" << AccessToken << 0
                             << QStringList{line("OAuth grant", QStringLiteral("command")),
                                            line("OAuth access token",
                                                 QStringLiteral("token obtained, lifetime not given"))}
                             << QString();
    // The server expects StaleToken while the endpoint issues AccessToken: the token is obtained,
    // the login refused, and the check exits with 3.
    QTest::newRow("token refused by the server")
        << "en_US.UTF-8"
        << "endpoint" << StaleToken << 3
        << QStringList{line("OAuth access token", QStringLiteral("token obtained, valid 60 min")),
                       line("Login", QStringLiteral("None"))}
        << "The SMTP server cannot be used: The server refused the login: 334 {\"status\": \"401\"";
    // The endpoint refuses the grant, so no token is shown and the check exits with 3.
    QTest::newRow("endpoint refuses") << "en_US.UTF-8"
                                      << "refusing endpoint" << AccessToken << 3
                                      << QStringList{line("OAuth grant", QStringLiteral("client credentials")),
                                                     line("OAuth access token", QStringLiteral("None"))}
                                      << "The SMTP server cannot be used: OAuth token endpoint https://127.0.0.1:";
}

void TestOAuthService::checkShowsTheLogin()
{
    QFETCH(QString, lang);
    QFETCH(QString, source);
    QFETCH(QString, token);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);
    QFETCH(QString, error);

    // A refusing endpoint still gets the access token, with --answers appended after it.
    const bool command = source == QLatin1String("command");
    QStringList arguments{QStringLiteral("--access-token"), AccessToken};
    if (source == QLatin1String("refusing endpoint"))
        arguments << QStringLiteral("--answers") << QStringLiteral("invalid_grant*");
    // token is what the server accepts, not what the endpoint issues.
    const std::unique_ptr<Setup> setup = setUp(command ? nullptr : &arguments, token);
    QVERIFY(setup);
    const ServiceDir& files = setup->files;
    const SmtpTestServer& server = *setup->server;
    QJsonObject keys = oauthKeys(QStringLiteral("xoauth2"), setup->endpoint.get(), QStringLiteral("client credentials"),
                                 QStringLiteral("C"));
    if (command)
        keys.insert(QStringLiteral("oauthTokenCommand"), QJsonArray{tokenCommand({AccessToken})});
    QVERIFY(files.configure(server.port(), keys));

    // --check in the locale the row names.
    const ProgramRunner::Result result =
        ProgramRunner::run({QStringLiteral("--check"), files.configPath()}, ProgramRunner::environment(lang));
    QVERIFY(result.finished);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    const QStringList out = linesOf(result.out);
    // contains() on the list of lines matches whole lines only.
    for (const QString& line : lines)
        QVERIFY2(out.contains(line), qPrintable(line + QStringLiteral("\nnot in:\n") + result.out));
    if (error.isEmpty())
        QCOMPARE(result.err, QString());
    else
        QVERIFY2(result.err.contains(error), qPrintable(result.err));
    // The check sends no message.
    QCOMPARE(server.messages().size(), 0);
    const QString leak = leakedSecret(result.out + result.err,
                                      QStringList{ClientSecret, AccessToken} + initialResponses(AccessToken, 0));
    QVERIFY2(leak.isEmpty(), qPrintable(leak));
}

void TestOAuthService::keyFileOpenToOthersStopsTheStart()
{
    // The key file of this test alone: its mode changes.
    const QString keyFile = m_dir.filePath(QStringLiteral("shared/password.key"));
    // The variable is saved, pointed at the test's own key file while the secret is enciphered,
    // then set back to the saved value.
    const QByteArray saved = qgetenv("QUILLPOST_KEY_FILE");
    qputenv("QUILLPOST_KEY_FILE", keyFile.toUtf8());
    const QString secret = enciphered(ClientSecret);
    qputenv("QUILLPOST_KEY_FILE", saved);
    // Owner read and write, group and others read: the 0644 the error text quotes.
    QVERIFY(QFile::setPermissions(keyFile, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));

    const std::unique_ptr<Setup> setup = setUp(nullptr, AccessToken);
    QVERIFY(setup);
    const ServiceDir& files = setup->files;
    const SmtpTestServer& server = *setup->server;
    // Built by hand without an endpoint; only the enciphered secret is under test here.
    QJsonObject keys{{QStringLiteral("smtpAuthentication"), QStringLiteral("xoauth2")},
                     {QStringLiteral("smtpUser"), User},
                     {QStringLiteral("oauthTokenUrl"), QStringLiteral("https://127.0.0.1:9/token")},
                     {QStringLiteral("oauthClientId"), ClientId},
                     {QStringLiteral("oauthClientSecret"), secret},
                     {QStringLiteral("oneShot"), true}};
    QVERIFY(files.configure(server.port(), keys));

    // The program gets the same key file the secret was enciphered with.
    QProcessEnvironment environment = ProgramRunner::environment();
    environment.insert(QStringLiteral("QUILLPOST_KEY_FILE"), keyFile);
    const ProgramRunner::Result result = ProgramRunner::run({files.configPath()}, environment);
    QVERIFY(result.finished);
    // Exit code 1: the configuration is refused before any pass, naming the key file and its mode.
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(QStringLiteral("Invalid value of JSON property [oauthClientSecret]: The password "
                                                "key file [%1] is open to other users (mode 0644)")
                                     .arg(keyFile)),
             qPrintable(result.err));
    // Nothing was sent and no SMTP connection was made, so the file stays.
    QCOMPARE(server.connectionCount(), 0);
    QVERIFY(QFile::exists(files.path(QStringLiteral("source/meeting-notes.eml"))));
    QVERIFY(leakedSecret(result.out + result.err, {ClientSecret}).isEmpty());
}

// Creates a QCoreApplication without a GUI and runs every test slot of the class; the moc include
// supplies the Q_OBJECT code of a class declared in a .cpp file.
QTEST_GUILESS_MAIN(TestOAuthService)
#include "tst_oauthservice.moc"
