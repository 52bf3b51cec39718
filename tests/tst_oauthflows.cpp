// quillpost-oauth run as a program against the tests' own OAuth endpoints:
// the device-code flow, with the endpoint scripted to keep the user waiting,
// and the loopback flow, with the test playing the browser.

#include "SecretForms.h"
#include "TestCertificates.h"
#include "TokenEndpoint.h"

#include <InternalKeys.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <curl/curl.h>

#include <memory>

namespace {

// Passed to the program and checked in the form the device-code endpoint receives.
const QString ClientId = QStringLiteral("quillpost-client");
// Holds a non-ASCII letter, '+', '/' and a space, so the equality checks on the endpoint's form
// show the secret arrived byte for byte through stdin, the file and form encoding.
const QString ClientSecret = QStringLiteral("GOCSPX-s3cr\u00e9t+/ value");
// Issued by the endpoint and expected back, deciphered, from the program's one line of output; its
// '+', '/' and '=' must survive the JSON answer and the cipher.
const QString RefreshToken = QStringLiteral("1//0refresh-token+/=value");
// Two space-separated scopes, the second being offline_access, which the device endpoint must
// receive unchanged.
const QString MicrosoftScope = QStringLiteral("https://outlook.office365.com/SMTP.Send offline_access");

// What get() returns: status stays 0 when the transfer itself failed, and location stays empty
// when the answer was not a redirect.
struct HttpAnswer {
    long status = 0;
    QString location;
    QString body;
};

// libcurl write callback: returning size * count tells curl every byte was taken; any other count
// would make curl abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* body)
{
    static_cast<QByteArray*>(body)->append(data, static_cast<qsizetype>(size * count));
    return size * count;
}

// One GET as a browser makes it, without following a redirect.
HttpAnswer get(const QString& url, const QString& caFile)
{
    // Returned as is on a transport error, so callers see status 0 rather than an exception.
    HttpAnswer answer;
    // The deleter frees the handle on every return path, the early one after a failed perform
    // included.
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    // Both byte arrays live until the function returns, so the pointers handed to curl stay valid
    // during the transfer.
    const QByteArray address = url.toUtf8();
    const QByteArray ca = caFile.toLocal8Bit();
    QByteArray body;
    // CURLOPT_FOLLOWLOCATION is left off, so a 302 comes back as the answer and the test decides
    // where to go next.
    curl_easy_setopt(handle.get(), CURLOPT_URL, address.constData());
    // The tests' own CA, so the endpoint's certificate verifies without turning verification off.
    curl_easy_setopt(handle.get(), CURLOPT_CAINFO, ca.constData());
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(handle.get()) != CURLE_OK)
        return answer;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    char* location = nullptr;
    // CURLINFO_REDIRECT_URL is the target curl would have followed; it stays null without a
    // redirect, and fromUtf8 of null gives an empty string.
    curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &location);
    answer.location = QString::fromUtf8(location);
    answer.body = QString::fromUtf8(body);
    return answer;
}

// quillpost-oauth as a process, its standard error read as it comes.
class OAuthProgram
{
public:
    // The clock starts before the process, so elapsedMs() includes start-up. Closing the write
    // channel gives the program end-of-file after the input, so an empty input reads as an
    // immediate end of stdin.
    explicit OAuthProgram(const QStringList& arguments, const QByteArray& input = QByteArray())
    {
        m_clock.start();
        m_process.start(QStringLiteral(QUILLPOST_OAUTH_BIN), arguments);
        m_process.waitForStarted(10000);
        m_process.write(input);
        m_process.closeWriteChannel();
    }

    // Kills a program still running when a failed check leaves the test early, so no process
    // outlives its test.
    ~OAuthProgram()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // The first match of pattern on standard error, waiting for it.
    QString waitForError(const QRegularExpression& pattern, int timeoutMs = 30000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            // Standard error accumulates across calls, so the pattern is matched against all of it
            // read so far; a line split over two reads still matches.
            m_err += m_process.readAllStandardError();
            const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(m_err));
            if (match.hasMatch())
                return match.captured(match.lastCapturedIndex());
            // An empty string means the pattern never showed up before the deadline or the
            // program's exit.
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return QString();
            // Waits at most 200 ms at a time so the deadline and the process state are checked
            // again even when nothing arrives.
            m_process.waitForReadyRead(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 200)));
        }
    }

    // Waits for the end; false when it did not come in time.
    bool finish(int timeoutMs = 60000)
    {
        // Output is read after the wait, so everything written up to the exit is kept; false
        // covers both a timeout and a crash, while the exit code is checked separately.
        const bool ended = m_process.waitForFinished(timeoutMs);
        m_elapsedMs = m_clock.elapsed();
        m_out += m_process.readAllStandardOutput();
        m_err += m_process.readAllStandardError();
        return ended && m_process.exitStatus() == QProcess::NormalExit;
    }

    int exitCode() const { return m_process.exitCode(); }
    qint64 elapsedMs() const { return m_elapsedMs; }
    QString out() const { return QString::fromUtf8(m_out); }
    QString err() const { return QString::fromUtf8(m_err); }

private:
    QProcess m_process;
    QElapsedTimer m_clock;
    qint64 m_elapsedMs = 0;
    QByteArray m_out;
    QByteArray m_err;
};

// The message of a row, with the endpoint's URL where it names one.
QString expectedMessage(const QString& message, const TokenEndpoint& endpoint)
{
    // For example "OAuth token endpoint %1: HTTP status 500" gets the endpoint's URL in place of
    // %1; rows without %1 pass through unchanged.
    return message.contains(QLatin1String("%1")) ? message.arg(endpoint.url()) : message;
}

QString base64Url(const QByteArray& bytes)
{
    // Base64url with no '=' padding, the form a PKCE S256 code_challenge takes: 32 SHA-256 bytes
    // give 43 characters.
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Every secret that went through the endpoint: the client secret, the codes,
// verifiers and tokens in its record.
QStringList secretsOf(const TokenEndpoint& endpoint)
{
    // The two constants are always included, even when a failing run sent no request.
    QStringList secrets{ClientSecret, RefreshToken};
    for (const TokenEndpoint::Request& request : endpoint.requests()) {
        // What the program sent in each form, codes and verifiers included.
        for (const char* key : {"code", "code_verifier", "device_code", "client_secret", "refresh_token"})
            secrets << request.form.value(QLatin1String(key)).toString();
        // What the endpoint issued back in its answer.
        for (const char* key : {"access_token", "refresh_token"})
            secrets << request.issued.value(QLatin1String(key)).toString();
    }
    // A key absent from a request yields an empty string, which is dropped here along with the
    // repeats of a code or token sent in several polls.
    secrets.removeAll(QString());
    secrets.removeDuplicates();
    return secrets;
}

} // namespace

// Each test starts its own scripted endpoint and program; certificates and the client-secret file
// are made once in initTestCase and shared by every test.
class TestOAuthFlows : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void deviceFlowPrintsTheEncipheredRefreshToken();
    void deviceFlowEnds_data();
    void deviceFlowEnds();
    void loopbackFlowPrintsTheEncipheredRefreshToken();
    void loopbackFlowEnds_data();
    void loopbackFlowEnds();
    void commandLineErrors_data();
    void commandLineErrors();

private:
    QStringList deviceArguments(const TokenEndpoint& endpoint) const;
    QStringList loopbackArguments(const TokenEndpoint& endpoint) const;

    TestCertificates m_certificates;
    QTemporaryDir m_dir;
    // The file the loopback flow reads its client secret from.
    QString m_secretFile;
};

void TestOAuthFlows::initTestCase()
{
    QVERIFY2(m_certificates.generate(), qPrintable(m_certificates.error()));
    m_secretFile = m_dir.filePath(QStringLiteral("client-secret"));
    QFile file(m_secretFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Written with a trailing newline, as the device tests pipe the same secret on stdin.
    file.write(ClientSecret.toUtf8() + '\n');
}

// --client-secret with no value makes the program read the secret from stdin; the
// commandLineErrors rows show a value attached to it is refused.
QStringList TestOAuthFlows::deviceArguments(const TokenEndpoint& endpoint) const
{
    return {QStringLiteral("device"),
            QStringLiteral("--device-url"),
            endpoint.url(QStringLiteral("/devicecode")),
            QStringLiteral("--token-url"),
            endpoint.url(),
            QStringLiteral("--client-id"),
            ClientId,
            QStringLiteral("--scope"),
            MicrosoftScope,
            QStringLiteral("--client-secret"),
            QStringLiteral("--ca-file"),
            m_certificates.caFile()};
}

// The secret comes from a file here; each --authorize-parameter is checked later in the authorize
// query. No --timeout: callers append their own.
QStringList TestOAuthFlows::loopbackArguments(const TokenEndpoint& endpoint) const
{
    return {QStringLiteral("loopback"),
            QStringLiteral("--authorize-url"),
            endpoint.url(QStringLiteral("/authorize")),
            QStringLiteral("--token-url"),
            endpoint.url(),
            QStringLiteral("--client-id"),
            ClientId,
            QStringLiteral("--scope"),
            QStringLiteral("https://mail.google.com/"),
            QStringLiteral("--authorize-parameter"),
            QStringLiteral("access_type=offline"),
            QStringLiteral("--authorize-parameter"),
            QStringLiteral("prompt=consent"),
            QStringLiteral("--client-secret-file"),
            m_secretFile,
            QStringLiteral("--ca-file"),
            m_certificates.caFile()};
}

void TestOAuthFlows::deviceFlowPrintsTheEncipheredRefreshToken()
{
    // The endpoint answers four polls with pending, pending, slow_down, pending, then issues
    // tokens on the fifth, as the answers checked below show.
    TokenEndpoint endpoint({QStringLiteral("--client-secret"), ClientSecret, QStringLiteral("--issue-refresh-token"),
                            RefreshToken, QStringLiteral("--answers"),
                            QStringLiteral("pending,pending,slow_down,pending")});
    QVERIFY2(endpoint.start(&m_certificates), qPrintable(endpoint.error()));

    // The secret as an administrator pipes it in, never as an argument.
    OAuthProgram program(deviceArguments(endpoint), ClientSecret.toUtf8() + '\n');
    // At least 1 + 1 + 1 + 6 + 6 = 15 s of polling, hence a wait longer than the default.
    QVERIFY(program.finish(90000));
    QVERIFY2(program.exitCode() == 0, qPrintable(program.err()));
    // The verification address is the endpoint's /device page and the user code is the endpoint's,
    // shown on standard error, not standard output.
    QVERIFY2(program.err().contains(QStringLiteral("To authorize, open %1 in a browser and enter the code WDJB-MJHT")
                                        .arg(endpoint.url(QStringLiteral("/device")))),
             qPrintable(program.err()));
    // Standard output holds only the result, one line, so it can be captured by a script.
    const QStringList lines = program.out().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    // The 'E' prefix marks an enciphered value, which decryptPrefixedPassword turns back into the
    // token the endpoint issued.
    QVERIFY(lines.first().startsWith(QLatin1Char('E')));
    QCOMPARE(InternalKeys::decryptPrefixedPassword(lines.first()), RefreshToken);

    const auto device = endpoint.requests(QStringLiteral("/devicecode"));
    QCOMPARE(device.size(), 1);
    QCOMPARE(device.first().form.value(QLatin1String("client_id")).toString(), ClientId);
    QCOMPARE(device.first().form.value(QLatin1String("scope")).toString(), MicrosoftScope);
    const auto polls = endpoint.requests(QStringLiteral("/token"));
    QStringList answers;
    // Every poll carries the device-code grant and the secret in the form body; no Authorization
    // header means the secret is not sent a second time as Basic credentials.
    for (const auto& poll : polls) {
        answers << poll.answer;
        QCOMPARE(poll.form.value(QLatin1String("grant_type")).toString(),
                 QStringLiteral("urn:ietf:params:oauth:grant-type:device_code"));
        QCOMPARE(poll.form.value(QLatin1String("client_secret")).toString(), ClientSecret);
        QVERIFY(!poll.headers.contains(QLatin1String("authorization")));
    }
    QCOMPARE(
        answers,
        QStringList({QStringLiteral("authorization_pending"), QStringLiteral("authorization_pending"),
                     QStringLiteral("slow_down"), QStringLiteral("authorization_pending"), QStringLiteral("token")}));
    // The interval is 1 second, 6 after the slow_down.
    const double slack = 0.05;
    // Times are in seconds; slack allows 50 ms of timer jitter. Each pending keeps the interval at
    // 1 s.
    QVERIFY(polls[0].time - device.first().time >= 1 - slack);
    QVERIFY(polls[1].time - polls[0].time >= 1 - slack);
    QVERIFY(polls[2].time - polls[1].time >= 1 - slack);
    // RFC 8628 has slow_down add 5 s to the interval: 1 + 5 = 6 s before the next poll.
    QVERIFY2(polls[3].time - polls[2].time >= 6 - slack, qPrintable(QString::number(polls[3].time - polls[2].time)));
    // The raised interval persists after the slow_down.
    QVERIFY(polls[4].time - polls[3].time >= 6 - slack);

    // Neither stream may carry any secret seen by the endpoint, enciphered output aside.
    const QString leak = leakedSecret(program.out() + program.err(), secretsOf(endpoint));
    QVERIFY2(leak.isEmpty(), qPrintable(leak));
}

// Exit code 2 marks an authorization that ended without consent, 3 an endpoint failure; longestMs
// bounds how long the program may run.
void TestOAuthFlows::deviceFlowEnds_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("longestMs");

    QTest::newRow("refused") << QStringList{QStringLiteral("--answers"), QStringLiteral("pending,access_denied")} << 2
                             << "The authorization was refused (access_denied)" << 20000;
    QTest::newRow("expired_token") << QStringList{QStringLiteral("--answers"), QStringLiteral("expired_token")} << 2
                                   << "The code expired before the authorization (expired_token)" << 20000;
    // The code's life bounds the wait, whatever the endpoint keeps saying.
    QTest::newRow("code expires") << QStringList{QStringLiteral("--answers"), QStringLiteral("pending*"),
                                                 QStringLiteral("--device-expires"), QStringLiteral("3")}
                                  << 2 << "The code expired after 3 seconds without an authorization" << 8000;
    // The 500 comes on the second poll, after one pending.
    QTest::newRow("endpoint fails") << QStringList{QStringLiteral("--answers"), QStringLiteral("pending,500")} << 3
                                    << "OAuth token endpoint %1: HTTP status 500" << 20000;
    // Offline access not asked for: an access token alone is of no use.
    QTest::newRow("no refresh token")
        << QStringList{QStringLiteral("--answers"), QStringLiteral("no_token")} << 3
        << "OAuth token endpoint %1: the answer holds no refresh_token: ask for offline access (the scope "
           "offline_access, or the authorization parameters access_type=offline and prompt=consent)"
        << 20000;
    // The endpoint expects "another", while the program pipes ClientSecret, so the endpoint
    // refuses the client.
    QTest::newRow("wrong client secret") << QStringList{QStringLiteral("--client-secret"), QStringLiteral("another")}
                                         << 3
                                         << "OAuth token endpoint %1: invalid_client: wrong or missing client_secret"
                                         << 20000;
}

void TestOAuthFlows::deviceFlowEnds()
{
    QFETCH(QStringList, script);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(int, longestMs);

    TokenEndpoint endpoint(script);
    QVERIFY2(endpoint.start(&m_certificates), qPrintable(endpoint.error()));
    OAuthProgram program(deviceArguments(endpoint), ClientSecret.toUtf8() + '\n');
    // Each row must end well before the 30 s wait runs out, as longestMs checks below.
    QVERIFY(program.finish(30000));
    QCOMPARE(program.exitCode(), exitCode);
    // The row's message is the last line of standard error, after the program's name.
    QVERIFY2(program.err().endsWith(QStringLiteral("quillpost-oauth: %1\n").arg(expectedMessage(message, endpoint))),
             qPrintable(program.err()));
    // For "code expires" the 3 s code life keeps the run under 8 s, though the endpoint never
    // stops answering pending.
    QVERIFY2(program.elapsedMs() < longestMs, qPrintable(QString::number(program.elapsedMs())));
    // Nothing on standard output when the flow fails, so a script never captures a partial result.
    QVERIFY(program.out().isEmpty());
    const QString leak = leakedSecret(program.err(), secretsOf(endpoint));
    QVERIFY2(leak.isEmpty(), qPrintable(leak));
}

void TestOAuthFlows::loopbackFlowPrintsTheEncipheredRefreshToken()
{
    TokenEndpoint endpoint(
        {QStringLiteral("--client-secret"), ClientSecret, QStringLiteral("--issue-refresh-token"), RefreshToken});
    QVERIFY2(endpoint.start(&m_certificates), qPrintable(endpoint.error()));
    // A 60 s timeout leaves time for the test to play the browser.
    OAuthProgram program(loopbackArguments(endpoint) << QStringLiteral("--timeout") << QStringLiteral("60"));
    // The authorization URL appears on a line of its own; the capture group returns it.
    const QString authorization = program.waitForError(QRegularExpression(
        QStringLiteral("^(https://127\\.0\\.0\\.1:\\d+/authorize\\?\\S+)$"), QRegularExpression::MultilineOption));
    QVERIFY2(!authorization.isEmpty(), qPrintable(program.err()));
    const QUrlQuery query(QUrl(authorization).query());
    // The redirect_uri the program put in the authorization request is its loopback listener.
    const QUrl redirect(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    QCOMPARE(redirect.scheme(), QStringLiteral("http"));
    QCOMPARE(redirect.host(), QStringLiteral("127.0.0.1"));
    // The listener's port is chosen at run time, so only its presence is checked.
    QVERIFY(redirect.port() > 0);

    // A redirect that this program did not start is turned away.
    const HttpAnswer forged =
        get(redirect.toString() + QStringLiteral("/?code=forged&state=not-the-state"), m_certificates.caFile());
    // A state that does not match the program's is refused with 400 and the program keeps waiting,
    // as the genuine redirect below is still accepted.
    QCOMPARE(forged.status, 400L);
    QVERIFY(forged.body.contains(QLatin1String("its state differs")));

    // The browser: the provider's page, then back to the loopback listener.
    const HttpAnswer provider = get(authorization, m_certificates.caFile());
    // The endpoint's authorize page redirects straight back with a code, standing in for the
    // user's consent.
    QCOMPARE(provider.status, 302L);
    QVERIFY(provider.location.startsWith(redirect.toString()));
    // The second GET delivers the code to the listener, as a browser following the 302 would.
    const HttpAnswer back = get(provider.location, m_certificates.caFile());
    QCOMPARE(back.status, 200L);
    QVERIFY(back.body.contains(QLatin1String("The application is authorized.")));

    QVERIFY(program.finish(30000));
    QVERIFY2(program.exitCode() == 0, qPrintable(program.err()));
    const QStringList lines = program.out().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(InternalKeys::decryptPrefixedPassword(lines.first()), RefreshToken);

    const auto authorize = endpoint.requests(QStringLiteral("/authorize"));
    // A single authorization request, carrying the two --authorize-parameter values.
    QCOMPARE(authorize.size(), 1);
    const QJsonObject asked = authorize.first().query;
    QCOMPARE(asked.value(QLatin1String("code_challenge_method")).toString(), QStringLiteral("S256"));
    QCOMPARE(asked.value(QLatin1String("scope")).toString(), QStringLiteral("https://mail.google.com/"));
    QCOMPARE(asked.value(QLatin1String("access_type")).toString(), QStringLiteral("offline"));
    QCOMPARE(asked.value(QLatin1String("prompt")).toString(), QStringLiteral("consent"));
    const auto tokens = endpoint.requests(QStringLiteral("/token"));
    QCOMPARE(tokens.size(), 1);
    const QJsonObject exchange = tokens.first().form;
    QCOMPARE(tokens.first().answer, QStringLiteral("token"));
    QCOMPARE(exchange.value(QLatin1String("grant_type")).toString(), QStringLiteral("authorization_code"));
    // The token exchange repeats the exact redirect_uri of the authorization request.
    QCOMPARE(exchange.value(QLatin1String("redirect_uri")).toString(), redirect.toString());
    QCOMPARE(exchange.value(QLatin1String("client_secret")).toString(), ClientSecret);
    const QString verifier = exchange.value(QLatin1String("code_verifier")).toString();
    // 43 characters is the shortest verifier RFC 7636 allows.
    QCOMPARE(verifier.size(), 43);
    // S256 check: the challenge sent first must be base64url(SHA-256(verifier)) of the verifier
    // sent with the code.
    QCOMPARE(base64Url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)),
             asked.value(QLatin1String("code_challenge")).toString());

    // The page shown to the browser is checked for leaks too.
    const QString leak = leakedSecret(program.out() + program.err() + back.body, secretsOf(endpoint));
    QVERIFY2(leak.isEmpty(), qPrintable(leak));
}

// browser tells whether the test plays the browser; timeout is passed as is to --timeout.
void TestOAuthFlows::loopbackFlowEnds_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<bool>("browser");
    QTest::addColumn<QString>("timeout");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("refused") << QStringList{QStringLiteral("--authorize-error"), QStringLiteral("access_denied")}
                             << true << "30" << 2 << "The authorization was refused: access_denied";
    // The code reaches the listener, then the token endpoint refuses it: an endpoint failure, exit
    // code 3.
    QTest::newRow("code refused") << QStringList{QStringLiteral("--answers"), QStringLiteral("invalid_grant")} << true
                                  << "30" << 3
                                  << "OAuth token endpoint %1: invalid_grant: Token has been expired or revoked.";
    // Nobody visits the listener, so the 2 s timeout ends the run with exit code 2.
    QTest::newRow("no browser") << QStringList{} << false << "2" << 2 << "No answer from the browser within 2 seconds";
}

void TestOAuthFlows::loopbackFlowEnds()
{
    QFETCH(QStringList, script);
    QFETCH(bool, browser);
    QFETCH(QString, timeout);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    TokenEndpoint endpoint(script);
    QVERIFY2(endpoint.start(&m_certificates), qPrintable(endpoint.error()));
    OAuthProgram program(loopbackArguments(endpoint) << QStringLiteral("--timeout") << timeout);
    const QString expected = expectedMessage(message, endpoint);
    if (browser) {
        // Any https line on standard error is taken as the authorization URL.
        const QString authorization = program.waitForError(
            QRegularExpression(QStringLiteral("^(https://\\S+)$"), QRegularExpression::MultilineOption));
        // The provider's redirect is followed by hand, as in the successful flow; here it carries
        // an error or a code the endpoint will refuse.
        const HttpAnswer back = get(get(authorization, m_certificates.caFile()).location, m_certificates.caFile());
        QCOMPARE(back.status, 400L);
        // The browser page shows the same message as standard error, HTML-escaped since it is
        // embedded in HTML.
        QVERIFY2(back.body.contains(expected.toHtmlEscaped()), qPrintable(back.body));
    }
    QVERIFY(program.finish(30000));
    QCOMPARE(program.exitCode(), exitCode);
    QVERIFY2(program.err().endsWith(QStringLiteral("quillpost-oauth: %1\n").arg(expected)), qPrintable(program.err()));
    // Every row, the 2 s timeout included, must end within 10 s.
    QVERIFY(program.elapsedMs() < 10000);
    QVERIFY(program.out().isEmpty());
    QVERIFY(leakedSecret(program.err(), secretsOf(endpoint)).isEmpty());
}

void TestOAuthFlows::commandLineErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("message");

    // A device-flow command line with no token URL, extended by each row.
    const QStringList device{QStringLiteral("device"), QStringLiteral("--client-id"), ClientId,
                             QStringLiteral("--device-url"), QStringLiteral("https://login.example.org/devicecode")};
    const QString token = QStringLiteral("--token-url");
    // Each message is a prefix of standard error; exit code 1 is expected for all rows.
    QTest::newRow("no flow") << QStringList{} << QByteArray() << "give one flow: device or loopback";
    QTest::newRow("no token endpoint") << device << QByteArray() << "--token-url is needed";
    // Plain HTTP is refused for a host that is not a loopback address, before any request is made.
    QTest::newRow("plain HTTP to a host")
        << (device + QStringList{token, QStringLiteral("http://login.example.org/token")}) << QByteArray()
        << "OAuth token endpoint [http://login.example.org/token]: plain HTTP is allowed only for a loopback address "
           "(127.0.0.1, ::1, localhost); use https";
    QTest::newRow("no authorization endpoint")
        << QStringList{QStringLiteral("loopback"), QStringLiteral("--client-id"), ClientId, token,
                       QStringLiteral("https://login.example.org/token")}
        << QByteArray() << "the loopback flow needs --authorize-url";
    // A secret typed on the command line is not taken, nor repeated.
    QTest::newRow("secret as an argument") << (device
                                               + QStringList{token, QStringLiteral("https://login.example.org/token"),
                                                             QStringLiteral("--client-secret=") + ClientSecret})
                                           << QByteArray() << "Unexpected value after '--client-secret'.";
    // A secret read from stdin that is only a newline counts as empty.
    QTest::newRow("empty secret") << (device
                                      + QStringList{token, QStringLiteral("https://login.example.org/token"),
                                                    QStringLiteral("--client-secret")})
                                  << QByteArray("\n") << "empty client secret";
}

void TestOAuthFlows::commandLineErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QString, message);

    OAuthProgram program(arguments, input);
    QVERIFY(program.finish(10000));
    QCOMPARE(program.exitCode(), 1);
    // startsWith, since more text may follow the message on standard error.
    QVERIFY2(program.err().startsWith(QStringLiteral("quillpost-oauth: %1").arg(message)), qPrintable(program.err()));
    QVERIFY(program.out().isEmpty());
    // Whatever the error, the client secret never appears in it, even when given on the command
    // line.
    QVERIFY(leakedSecret(program.err(), {ClientSecret}).isEmpty());
}

QTEST_MAIN(TestOAuthFlows)
#include "tst_oauthflows.moc"
