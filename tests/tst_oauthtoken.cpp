// The token client against the tests' own OAuth token endpoint (HTTPS on
// 127.0.0.1 with the tests' CA), and the token command against real programs.

#include "SecretForms.h"
#include "SmtpTestServer.h"
#include "TestCertificates.h"
#include "TokenEndpoint.h"

#include <OAuthEndpoint.h>
#include <OAuthFailure.h>
#include <OAuthTokenClient.h>
#include <OAuthTokenCommand.h>
#include <SecretMask.h>

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <memory>
#include <pthread.h>
#include <unistd.h>

namespace {

const QString ClientId = QStringLiteral("quillpost-client");
// Characters that the form encoding must carry: a blank, "+", "/", "&", "=",
// "%" and a letter outside ASCII.
const QString ClientSecret = QStringLiteral("s3cr\u00e9t +/&=%x");
const QString RefreshToken = QStringLiteral("rt-initial/+=&%20 token");
const QString Scope = QStringLiteral("https://outlook.office365.com/SMTP.Send offline_access");

// The OAuthFailure that call throws, or a failure of the test.
template <typename Call>
OAuthFailure failureOf(Call call)
{
    try {
        call();
    } catch (const OAuthFailure& failure) {
        return failure;
    }
    return OAuthFailure(QString(), QStringLiteral("(no failure)"));
}

// Whether a process has ended: it no longer exists, or only as a zombie.
bool isGone(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    return !status.open(QIODevice::ReadOnly) || status.readAll().contains("State:\tZ");
}

} // namespace

class TestOAuthToken : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void grantsSendTheirFields_data();
    void grantsSendTheirFields();
    void tokenIsReusedWhileItLasts_data();
    void tokenIsReusedWhileItLasts();
    void rotatedRefreshTokenReplacesTheOld();
    void invalidateFetchesANewToken();
    void plainHttpServesOnLoopbackOnly();

    void endpointRefusalsAreReported_data();
    void endpointRefusalsAreReported();
    void silentEndpointEndsWithinTheBound();
    void stopAbortsASilentEndpoint();
    void transportFailuresAreReported_data();
    void transportFailuresAreReported();
    void endpointUrlsAreChecked_data();
    void endpointUrlsAreChecked();
    void maskHidesEveryFormOfASecret_data();
    void maskHidesEveryFormOfASecret();

    void commandGivesItsFirstLine();
    void commandRunsWithoutShell();
    void commandFailuresAreReported_data();
    void commandFailuresAreReported();
    void commandPastItsLimitIsKilledWithItsChildren();
    void stopKillsTheCommandWithItsChildren();
    void commandRunsWithNoSignalBlockedAndEndsItsGroup();

private:
    std::unique_ptr<TokenEndpoint> startEndpoint(const QStringList& arguments, bool tls = true);
    std::unique_ptr<OAuthTokenClient> client(const TokenEndpoint& endpoint, bool secret, bool refresh,
                                             bool scope) const;

    TestCertificates m_certificates;
};

void TestOAuthToken::initTestCase()
{
    QVERIFY2(m_certificates.generate(), qPrintable(m_certificates.error()));
}

std::unique_ptr<TokenEndpoint> TestOAuthToken::startEndpoint(const QStringList& arguments, bool tls)
{
    auto endpoint = std::make_unique<TokenEndpoint>(arguments);
    if (!endpoint->start(tls ? &m_certificates : nullptr))
        qWarning("%s", qPrintable(endpoint->error()));
    return endpoint;
}

std::unique_ptr<OAuthTokenClient> TestOAuthToken::client(const TokenEndpoint& endpoint, bool secret, bool refresh,
                                                         bool scope) const
{
    auto client = std::make_unique<OAuthTokenClient>(endpoint.url(), ClientId);
    client->setCACertFile(m_certificates.caFile());
    if (secret)
        client->setClientSecret(ClientSecret);
    if (refresh)
        client->setRefreshToken(RefreshToken);
    if (scope)
        client->setScope(Scope);
    return client;
}

void TestOAuthToken::grantsSendTheirFields_data()
{
    QTest::addColumn<bool>("secret");
    QTest::addColumn<bool>("refresh");
    QTest::addColumn<bool>("scope");
    QTest::addColumn<QStringList>("fields");

    const QString grant = QStringLiteral("grant_type");
    const QString id = QStringLiteral("client_id");
    const QString secret = QStringLiteral("client_secret");
    const QString refresh = QStringLiteral("refresh_token");
    const QString scope = QStringLiteral("scope");
    QTest::newRow("client credentials, secret and scope")
        << true << false << true << QStringList{grant, id, secret, scope};
    QTest::newRow("client credentials alone") << false << false << false << QStringList{grant, id};
    QTest::newRow("refresh token, secret and scope")
        << true << true << true << QStringList{grant, id, secret, refresh, scope};
    QTest::newRow("refresh token of a public client") << false << true << false << QStringList{grant, id, refresh};
}

void TestOAuthToken::grantsSendTheirFields()
{
    QFETCH(bool, secret);
    QFETCH(bool, refresh);
    QFETCH(bool, scope);
    QFETCH(QStringList, fields);

    QStringList arguments{QStringLiteral("--refresh-token"), RefreshToken};
    if (secret)
        arguments << QStringLiteral("--client-secret") << ClientSecret;
    const auto endpoint = startEndpoint(arguments);
    QVERIFY(endpoint->port());
    const auto tokens = client(*endpoint, secret, refresh, scope);
    QCOMPARE(tokens->grant(), refresh ? OAuthTokenSource::RefreshToken : OAuthTokenSource::ClientCredentials);

    const OAuthToken token = tokens->token();
    const auto requests = endpoint->requests();
    QCOMPARE(requests.size(), 1);
    const TokenEndpoint::Request& request = requests.first();
    QCOMPARE(request.answer, QStringLiteral("token"));
    QCOMPARE(token.accessToken(), request.issued.value(QLatin1String("access_token")).toString());
    QVERIFY(token.secondsLeft() > 3590 && token.secondsLeft() <= 3600);

    // Every field, in the order the grant lists them, each URL-encoded with a
    // blank as "+"; the client authenticates in the body only.
    QStringList names;
    for (const QString& pair : request.body.split(QLatin1Char('&')))
        names << pair.section(QLatin1Char('='), 0, 0);
    QCOMPARE(names, fields);
    QCOMPARE(request.form.value(QLatin1String("grant_type")).toString(),
             refresh ? QStringLiteral("refresh_token") : QStringLiteral("client_credentials"));
    QCOMPARE(request.form.value(QLatin1String("client_id")).toString(), ClientId);
    QVERIFY(!request.headers.contains(QLatin1String("authorization")));
    QVERIFY(request.headers.value(QLatin1String("content-type"))
                .toString()
                .startsWith(QLatin1String("application/x-www-form-urlencoded")));
    if (secret) {
        QCOMPARE(request.form.value(QLatin1String("client_secret")).toString(), ClientSecret);
        QVERIFY(request.body.contains(QLatin1String("client_secret=s3cr%C3%A9t+%2B%2F%26%3D%25x")));
    }
    if (refresh)
        QCOMPARE(request.form.value(QLatin1String("refresh_token")).toString(), RefreshToken);
    if (scope)
        QVERIFY(request.body.contains(
            QLatin1String("scope=https%3A%2F%2Foutlook.office365.com%2FSMTP.Send+offline_access")));
}

void TestOAuthToken::tokenIsReusedWhileItLasts_data()
{
    QTest::addColumn<int>("expiresIn");
    QTest::addColumn<int>("requests");

    // Three sessions in a row: a token with more than a minute left is
    // reused; one that has less, or whose lifetime was not given, is not.
    QTest::newRow("an hour") << 3600 << 1;
    QTest::newRow("61 seconds") << 61 << 1;
    QTest::newRow("30 seconds") << 30 << 3;
    QTest::newRow("no expires_in") << -1 << 3;
}

void TestOAuthToken::tokenIsReusedWhileItLasts()
{
    QFETCH(int, expiresIn);
    QFETCH(int, requests);

    const auto endpoint = startEndpoint({QStringLiteral("--expires-in"), QString::number(expiresIn)});
    QVERIFY(endpoint->port());
    const auto tokens = client(*endpoint, false, false, true);
    QStringList seen;
    for (int session = 0; session < 3; ++session)
        seen << tokens->token().accessToken();
    QCOMPARE(tokens->requestCount(), requests);
    QCOMPARE(endpoint->requests().size(), requests);
    seen.removeDuplicates();
    QCOMPARE(seen.size(), requests);
    qInfo("expires_in %d: %d token request(s) for three sessions", expiresIn, requests);
}

void TestOAuthToken::rotatedRefreshTokenReplacesTheOld()
{
    // Each answer brings a new refresh token and revokes the one used: only a
    // client that sends the newest at once gets a token the next time.
    const auto endpoint = startEndpoint({QStringLiteral("--refresh-token"), RefreshToken, QStringLiteral("--rotate"),
                                         QStringLiteral("--expires-in"), QStringLiteral("30")});
    QVERIFY(endpoint->port());
    const auto tokens = client(*endpoint, false, true, false);
    for (int session = 0; session < 3; ++session)
        QVERIFY(!tokens->token().isNull());

    const auto requests = endpoint->requests();
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests[0].form.value(QLatin1String("refresh_token")).toString(), RefreshToken);
    for (int i = 1; i < 3; ++i) {
        const QString rotated = requests[i - 1].issued.value(QLatin1String("refresh_token")).toString();
        QVERIFY(!rotated.isEmpty());
        QCOMPARE(requests[i].form.value(QLatin1String("refresh_token")).toString(), rotated);
        QCOMPARE(requests[i].answer, QStringLiteral("token"));
    }
}

void TestOAuthToken::invalidateFetchesANewToken()
{
    const auto endpoint = startEndpoint({});
    QVERIFY(endpoint->port());
    const auto tokens = client(*endpoint, false, false, false);
    const QString refused = tokens->token().accessToken();
    QCOMPARE(tokens->token().accessToken(), refused);
    QCOMPARE(tokens->requestCount(), 1);

    tokens->invalidate(refused);
    const QString fresh = tokens->token().accessToken();
    QVERIFY(fresh != refused);
    QCOMPARE(tokens->token().accessToken(), fresh);
    QCOMPARE(tokens->requestCount(), 2);
    QCOMPARE(endpoint->requests().size(), 2);

    // A session that still held the first token, refused too, does not
    // throw the fresh one away.
    tokens->invalidate(refused);
    QCOMPARE(tokens->token().accessToken(), fresh);
    QCOMPARE(tokens->requestCount(), 2);
}

void TestOAuthToken::plainHttpServesOnLoopbackOnly()
{
    const auto endpoint = startEndpoint({}, false);
    QVERIFY(endpoint->port());
    QVERIFY(endpoint->url().startsWith(QLatin1String("http://127.0.0.1:")));
    OAuthTokenClient tokens(endpoint->url(), ClientId);
    QVERIFY(!tokens.token().isNull());
    QCOMPARE(tokens.endpoint().host(), QStringLiteral("127.0.0.1"));

    const OAuthFailure refused =
        failureOf([] { OAuthTokenClient(QStringLiteral("http://login.example.org/token"), ClientId); });
    QCOMPARE(refused.reason(),
             QStringLiteral("OAuth token endpoint [http://login.example.org/token]: plain HTTP is allowed only for a "
                            "loopback address (127.0.0.1, ::1, localhost); use https"));
}

void TestOAuthToken::endpointRefusalsAreReported_data()
{
    QTest::addColumn<QString>("answers");
    QTest::addColumn<bool>("secret");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("oauthError");
    QTest::addColumn<int>("status");

    // clang-format off
    QTest::newRow("400 invalid_grant") << "invalid_grant" << true
        << "invalid_grant: Token has been expired or revoked." << "invalid_grant" << 400;
    QTest::newRow("401 invalid_client") << "" << false
        << "invalid_client: wrong or missing client_secret" << "invalid_client" << 401;
    QTest::newRow("400 in HTML") << "html400" << true << "HTTP status 400" << "" << 400;
    QTest::newRow("500") << "500" << true << "HTTP status 500" << "" << 500;
    QTest::newRow("garbage") << "garbage" << true << "the answer is not JSON" << "" << 200;
    QTest::newRow("no access_token") << "no_token" << true << "the answer holds no access_token" << "" << 200;
    // An endpoint that quotes the request in its refusal.
    QTest::newRow("echo") << "invalid_grant_echo" << true
        << "invalid_grant: refused: *** *** *** *** *** ***" << "invalid_grant" << 400;
    // Hidden before the long text is cut, so that no part of it shows.
    QTest::newRow("echo across the cut") << "invalid_grant_echo_cut" << true
        << "invalid_grant: refused " + QString(382, QLatin1Char('x')) + "*** is not..." << "invalid_grant" << 400;
    // clang-format on
}

void TestOAuthToken::endpointRefusalsAreReported()
{
    QFETCH(QString, answers);
    QFETCH(bool, secret);
    QFETCH(QString, reason);
    QFETCH(QString, oauthError);
    QFETCH(int, status);

    const auto endpoint =
        startEndpoint({QStringLiteral("--refresh-token"), RefreshToken, QStringLiteral("--client-secret"), ClientSecret,
                       QStringLiteral("--answers"), answers});
    QVERIFY(endpoint->port());
    const auto tokens = client(*endpoint, secret, true, true);
    const OAuthFailure failure = failureOf([&tokens] { tokens->token(); });
    QCOMPARE(failure.reason(), QStringLiteral("OAuth token endpoint %1: %2").arg(endpoint->url(), reason));
    QVERIFY(failure.detail().endsWith(failure.reason()));
    QCOMPARE(failure.oauthError(), oauthError);
    QCOMPARE(failure.httpStatus(), status);
    const QString leak = leakedSecret(failure.detail(), {ClientSecret, RefreshToken});
    QVERIFY2(leak.isEmpty(), qPrintable(leak));
    QCOMPARE(tokens->requestCount(), 1);

    // Nothing is cached after a failure: the next session asks again.
    if (secret) {
        QVERIFY(!tokens->token().isNull());
        QCOMPARE(tokens->requestCount(), 2);
    }
}

void TestOAuthToken::silentEndpointEndsWithinTheBound()
{
    const auto endpoint = startEndpoint({QStringLiteral("--answers"), QStringLiteral("silent")});
    QVERIFY(endpoint->port());
    const auto tokens = client(*endpoint, false, false, false);
    tokens->setTimeouts(1000, 1500);
    QElapsedTimer clock;
    clock.start();
    const OAuthFailure failure = failureOf([&tokens] { tokens->token(); });
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(failure.reason(),
             QStringLiteral("OAuth token endpoint %1: no answer within 1.5 seconds").arg(endpoint->url()));
    QVERIFY2(elapsed >= 1400 && elapsed < 5000, qPrintable(QString::number(elapsed)));
    QCOMPARE(endpoint->requests().size(), 1);
}

void TestOAuthToken::stopAbortsASilentEndpoint()
{
    // Connected, the request sent, no answer: the stop ends the wait long
    // before the request's own limit.
    const auto endpoint = startEndpoint({QStringLiteral("--answers"), QStringLiteral("silent")});
    QVERIFY(endpoint->port());
    const auto tokens = client(*endpoint, false, false, false);
    tokens->setTimeouts(60000, 60000);
    QElapsedTimer clock;
    clock.start();
    const auto stopRequested = [&clock, &endpoint] { return !endpoint->requests().isEmpty() && clock.elapsed() > 300; };
    const OAuthFailure failure = failureOf([&] { tokens->token(stopRequested); });
    QVERIFY(failure.stopped());
    QCOMPARE(failure.reason(),
             QStringLiteral("OAuth token endpoint %1: the request was abandoned: its caller stopped waiting for it")
                 .arg(endpoint->url()));
    QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(endpoint->requests().size(), 1);

    // A stop asked before the request: none is made.
    const OAuthFailure early = failureOf([&] { tokens->token([] { return true; }); });
    QVERIFY(early.stopped());
    QCOMPARE(endpoint->requests().size(), 1);
    QCOMPARE(tokens->requestCount(), 1);
}

void TestOAuthToken::transportFailuresAreReported_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<QString>("cause");

    QTest::newRow("nothing listens") << QStringLiteral("https://127.0.0.1:%1/token").arg(SmtpTestServer::closedPort())
                                     << m_certificates.caFile() << "Failed to connect to 127.0.0.1 port";
    QTest::newRow("untrusted certificate") << QString() << m_certificates.otherCaFile() << "SSL certificate problem";
}

void TestOAuthToken::transportFailuresAreReported()
{
    QFETCH(QString, url);
    QFETCH(QString, caFile);
    QFETCH(QString, cause);

    const auto endpoint = startEndpoint({QStringLiteral("--refresh-token"), RefreshToken});
    QVERIFY(endpoint->port());
    if (url.isEmpty())
        url = endpoint->url();
    OAuthTokenClient tokens(url, ClientId);
    tokens.setCACertFile(caFile);
    tokens.setClientSecret(ClientSecret);
    tokens.setRefreshToken(RefreshToken);
    const OAuthFailure failure = failureOf([&tokens] { tokens.token(); });
    QVERIFY2(failure.reason().startsWith(QStringLiteral("OAuth token endpoint %1: %2").arg(url, cause)),
             qPrintable(failure.reason()));
    QCOMPARE(failure.httpStatus(), 0);
    QVERIFY(leakedSecret(failure.detail(), {ClientSecret, RefreshToken}).isEmpty());
    QVERIFY(endpoint->requests().isEmpty());
}

void TestOAuthToken::endpointUrlsAreChecked_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("problem");

    const QString plain = QStringLiteral("plain HTTP is allowed only for a loopback address (127.0.0.1, ::1, "
                                         "localhost); use https");
    const QString invalid = QStringLiteral("not an http or https URL with a host");
    QTest::newRow("https") << "https://login.microsoftonline.com/contoso/oauth2/v2.0/token"
                           << "";
    QTest::newRow("https with a query") << "https://login.example.org/token?api-version=2"
                                        << "";
    QTest::newRow("http on 127.0.0.1") << "http://127.0.0.1:8080/token"
                                       << "";
    QTest::newRow("http on 127.1.2.3") << "http://127.1.2.3/token"
                                       << "";
    QTest::newRow("http on ::1") << "http://[::1]:8080/token"
                                 << "";
    QTest::newRow("http on localhost") << "http://LocalHost/token"
                                       << "";
    QTest::newRow("http on a host name") << "http://login.example.org/token" << plain;
    QTest::newRow("http on an address") << "http://192.0.2.1/token" << plain;
    QTest::newRow("http on a name under localhost") << "http://localhost.example.org/token" << plain;
    QTest::newRow("ftp") << "ftp://login.example.org/token" << invalid;
    QTest::newRow("no host") << "https:///token" << invalid;
    QTest::newRow("not a URL") << "login.example.org/token" << invalid;
    QTest::newRow("empty") << "" << invalid;
    QTest::newRow("credentials") << "https://client:p4ssw0rd@login.example.org/token"
                                 << "the URL holds a user name or password; the client's credentials go in the "
                                    "request's body";
}

void TestOAuthToken::endpointUrlsAreChecked()
{
    QFETCH(QString, url);
    QFETCH(QString, problem);

    const QString expected = problem.isEmpty()
        ? QString()
        : QStringLiteral("OAuth token endpoint [%1]: %2").arg(OAuthEndpoint::displayUrl(url), problem);
    QCOMPARE(OAuthEndpoint::urlProblem(url), expected);
    QVERIFY(!expected.contains(QLatin1String("p4ssw0rd")));
    if (expected.isEmpty()) {
        const OAuthTokenClient tokens(url, ClientId);
        QCOMPARE(tokens.endpoint().displayUrl(), OAuthEndpoint::displayUrl(url));
    } else {
        QCOMPARE(failureOf([&url] { OAuthTokenClient(url, ClientId); }).reason(), expected);
    }
}

void TestOAuthToken::maskHidesEveryFormOfASecret_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("secret");

    const QString token = QStringLiteral("ya29.a0AfB_byC-access+token/value==");
    QTest::newRow("clear") << QStringLiteral("refused %1 again").arg(token) << token;
    QTest::newRow("percent-encoded, lower case")
        << QString::fromLatin1("token=" + QUrl::toPercentEncoding(token).toLower()) << token;
    QTest::newRow("form-encoded") << QStringLiteral("x=a+b%2Fc+d") << QStringLiteral("a b/c d");
    // The XOAUTH2 initial response puts the token at any offset of its base64.
    for (int offset = 0; offset < 3; ++offset) {
        const QByteArray response = QByteArray("user=") + QByteArray(offset, 'u')
            + "@example.org\x01"
              "auth=Bearer "
            + token.toUtf8() + "\x01\x01";
        QTest::newRow(qPrintable(QStringLiteral("base64 at offset %1").arg(offset)))
            << QStringLiteral("AUTH XOAUTH2 %1").arg(QString::fromLatin1(response.toBase64())) << token;
        QTest::newRow(qPrintable(QStringLiteral("base64url at offset %1").arg(offset)))
            << QString::fromLatin1(response.toBase64(QByteArray::Base64UrlEncoding)) << token;
    }
}

void TestOAuthToken::maskHidesEveryFormOfASecret()
{
    QFETCH(QString, text);
    QFETCH(QString, secret);

    SecretMask mask;
    mask.add(secret);
    const QString masked = mask.apply(text);
    QVERIFY2(masked.contains(QLatin1String(SecretMask::Mask)), qPrintable(masked));
    QVERIFY2(leakedSecret(masked, {secret}).isEmpty(), qPrintable(masked));
    // What remains of the base64 decodes to no more than a few bytes of the
    // secret at either end.
    for (const QString& piece : masked.split(QRegularExpression(QStringLiteral("[ =*]")))) {
        const QByteArray decoded = QByteArray::fromBase64(piece.toLatin1(), QByteArray::Base64UrlEncoding);
        for (int i = 0; i + 6 <= secret.size(); ++i)
            QVERIFY2(!decoded.contains(secret.mid(i, 6).toUtf8()) || piece.size() < 8, qPrintable(piece));
    }
}

void TestOAuthToken::commandGivesItsFirstLine()
{
    OAuthTokenCommand command({QStringLiteral("printf"), QStringLiteral("%s\\n%s\\n"), QStringLiteral("  tok-123  "),
                               QStringLiteral("second")});
    QCOMPARE(command.grant(), OAuthTokenSource::Command);
    const OAuthToken first = command.token();
    QCOMPARE(first.accessToken(), QStringLiteral("tok-123"));
    QVERIFY(!first.hasLifetime());
    QCOMPARE(first.secondsLeft(), -1);
    // Nothing is kept: each session runs the program again.
    command.invalidate(first.accessToken());
    QCOMPARE(command.token().accessToken(), QStringLiteral("tok-123"));
    QCOMPARE(command.requestCount(), 2);
}

void TestOAuthToken::commandRunsWithoutShell()
{
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("marker"));
    const QString argument = QStringLiteral("$(touch %1);touch %1 `touch %1` | touch %1").arg(marker);
    OAuthTokenCommand command({QStringLiteral("printf"), QStringLiteral("%s\\n"), argument});
    QCOMPARE(command.token().accessToken(), argument);
    QVERIFY(!QFile::exists(marker));
}

void TestOAuthToken::commandFailuresAreReported_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("reason");

    const QString sh = QStringLiteral("sh");
    const QString c = QStringLiteral("-c");
    QTest::newRow("non-zero exit") << QStringList{sh, c,
                                                  QStringLiteral("echo 'invalid_grant: token revoked' >&2; "
                                                                 "printf '\\n\\n  second line\\n' >&2; exit 3")}
                                   << "^OAuth token command \\[sh\\] failed \\(exit status 3\\): invalid_grant: token "
                                      "revoked second line$";
    QTest::newRow("empty first line") << QStringList{sh, c, QStringLiteral("printf '\\nlater\\n'")}
                                      << "^OAuth token command \\[sh\\] printed no token on the first line of its "
                                         "standard output \\(exit status 0\\): nothing on standard error$";
    QTest::newRow("nothing printed") << QStringList{QStringLiteral("true")}
                                     << "^OAuth token command \\[true\\] printed no token on the first line of its "
                                        "standard output \\(exit status 0\\): nothing on standard error$";
    QTest::newRow("killed by a signal") << QStringList{sh, c, QStringLiteral("echo dying >&2; kill -9 $$")}
                                        << "^OAuth token command \\[sh\\] was ended by a signal: dying$";
    QTest::newRow("not found") << QStringList{QStringLiteral("/nonexistent/token-helper"), QStringLiteral("--secret")}
                               << "^OAuth token command \\[/nonexistent/token-helper\\] could not be started: .+$";
    // A flood on standard error is quoted on one line, cut short.
    QTest::newRow("long standard error")
        << QStringList{sh, c,
                       QStringLiteral("i=0; while [ $i -lt 3000 ]; do echo \"line $i\" >&2; i=$((i+1)); done; "
                                      "exit 1")}
        << "^OAuth token command \\[sh\\] failed \\(exit status 1\\): line 0 line 1 line 2 [^\n]{300,400}\\.\\.\\.$";
    // A token printed by a helper that then fails is not repeated from its
    // standard error.
    QTest::newRow("token quoted on standard error")
        << QStringList{sh, c,
                       QStringLiteral("echo eyJhbGciOiJSUzI1NiJ9.payload; echo 'cannot use "
                                      "eyJhbGciOiJSUzI1NiJ9.payload' >&2; exit 2")}
        << "^OAuth token command \\[sh\\] failed \\(exit status 2\\): cannot use \\*\\*\\*$";
    // A long token quoted on standard error across the cut of a long text.
    QTest::newRow("long token quoted across the cut")
        << QStringList{sh, c,
                       QStringLiteral("t=$(printf '%0649d' 0 | tr 0 T); echo \"$t\"; "
                                      "echo \"the helper cannot refresh it: $t\" >&2; exit 2")}
        << "^OAuth token command \\[sh\\] failed \\(exit status 2\\): the helper cannot refresh it: \\*\\*\\*$";
    QTest::newRow("empty") << QStringList{} << "^The OAuth token command is empty$";
}

void TestOAuthToken::commandFailuresAreReported()
{
    QFETCH(QStringList, command);
    QFETCH(QString, reason);

    const OAuthFailure failure = failureOf([&command] { OAuthTokenCommand(command).token(); });
    QVERIFY2(QRegularExpression(reason).match(failure.reason()).hasMatch(), qPrintable(failure.reason()));
    QVERIFY(failure.detail().endsWith(failure.reason()));
    QVERIFY(!failure.reason().contains(QLatin1String("--secret")));
}

void TestOAuthToken::commandPastItsLimitIsKilledWithItsChildren()
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("child.pid"));
    OAuthTokenCommand command(
        {QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("sleep 60 & echo $! > %1; wait").arg(pidFile)});
    command.setTimeout(1000);
    QElapsedTimer clock;
    clock.start();
    const OAuthFailure failure = failureOf([&command] { command.token(); });
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(failure.reason(), QStringLiteral("OAuth token command [sh] did not end within 1 seconds and was killed"));
    QVERIFY2(elapsed >= 900 && elapsed < 6000, qPrintable(QString::number(elapsed)));

    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t child = static_cast<pid_t>(file.readAll().trimmed().toInt());
    QVERIFY(child > 0);
    // The orphan is reaped by whoever adopts it: it is gone once killed.
    QTRY_VERIFY_WITH_TIMEOUT(isGone(child), 5000);
}

void TestOAuthToken::stopKillsTheCommandWithItsChildren()
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("child.pid"));
    OAuthTokenCommand command(
        {QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("sleep 300 & echo $! > %1; wait").arg(pidFile)});
    QElapsedTimer clock;
    clock.start();
    const auto stopRequested = [&pidFile, &clock] { return QFile::exists(pidFile) && clock.elapsed() > 300; };
    const OAuthFailure failure = failureOf([&] { command.token(stopRequested); });
    QVERIFY(failure.stopped());
    QCOMPARE(failure.reason(),
             QStringLiteral("OAuth token command [sh] was killed: its caller stopped waiting for it"));
    QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));

    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t child = static_cast<pid_t>(file.readAll().trimmed().toInt());
    QVERIFY(child > 0);
    QTRY_VERIFY_WITH_TIMEOUT(isGone(child), 5000);
}

void TestOAuthToken::commandRunsWithNoSignalBlockedAndEndsItsGroup()
{
    // The service blocks the signals it reads through a descriptor and may
    // ignore SIGPIPE; a child would inherit both across exec.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&blocked, signal);
    sigset_t previous;
    QCOMPARE(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    const auto restoreMask = qScopeGuard([&previous] { pthread_sigmask(SIG_SETMASK, &previous, nullptr); });
    const auto previousPipe = ::signal(SIGPIPE, SIG_IGN);
    const auto restorePipe = qScopeGuard([previousPipe] { ::signal(SIGPIPE, previousPipe); });

    QTemporaryDir dir;
    const QString statusFile = dir.filePath(QStringLiteral("status"));
    const QString pidFile = dir.filePath(QStringLiteral("child.pid"));
    // A helper that leaves a background job behind and exits at once.
    OAuthTokenCommand command({QStringLiteral("sh"), QStringLiteral("-c"),
                               QStringLiteral("grep -E '^(SigBlk|SigIgn):' /proc/self/status > %1; "
                                              "cut -d' ' -f5 /proc/self/stat >> %1; "
                                              "sleep 300 & echo $! > %2; echo tok-0123456789abcdef")
                                   .arg(statusFile, pidFile)});
    QCOMPARE(command.token().accessToken(), QStringLiteral("tok-0123456789abcdef"));

    QFile status(statusFile);
    QVERIFY(status.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = status.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(0), QByteArray("SigBlk:\t0000000000000000"));
    QCOMPARE(lines.at(1), QByteArray("SigIgn:\t0000000000000000"));
    // A process group of its own, not the caller's.
    QVERIFY(lines.at(2).toInt() > 0);
    QVERIFY(lines.at(2).toInt() != ::getpgrp());

    QFile pids(pidFile);
    QVERIFY(pids.open(QIODevice::ReadOnly));
    const pid_t child = static_cast<pid_t>(pids.readAll().trimmed().toInt());
    QVERIFY(child > 0);
    QTRY_VERIFY_WITH_TIMEOUT(isGone(child), 5000);
}

QTEST_MAIN(TestOAuthToken)
#include "tst_oauthtoken.moc"
