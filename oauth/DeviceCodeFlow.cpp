/*
 * Runs the device authorization grant in one blocking call: a request to the device endpoint
 * yields the device code, user code and verification address, which are printed to the console,
 * then a loop sleeps and polls the token endpoint through TokenExchange until a token arrives, the
 * user refuses, or the deadline passes. Sleeping uses QThread::msleep, so the calling thread
 * blocks for the whole wait.
 */
#include "DeviceCodeFlow.h"

#include "AuthorizationRefused.h"

#include <ConsoleStream.h>

#include <QDeadlineTimer>
#include <QThread>

namespace {

// Trace prefix put before the messages of the device endpoint's failures.
const QString Prefix = QStringLiteral("QString DeviceCodeFlow::run(ConsoleStream&) -> ");
const QString DeviceGrant = QStringLiteral("urn:ietf:params:oauth:grant-type:device_code");

// RFC 8628 section 3.2: the interval when the endpoint gives none, and the
// step added at each slow_down (section 3.5).
constexpr qint64 DefaultIntervalSeconds = 5;
constexpr qint64 SlowDownSeconds = 5;
// A code whose life is not given lasts this long.
constexpr qint64 DefaultLifeSeconds = 900;

} // namespace

DeviceCodeFlow::DeviceCodeFlow(const OAuthEndpoint& deviceEndpoint, const TokenExchange& tokens, const QString& scope,
                               int timeoutSeconds)
    : m_deviceEndpoint(deviceEndpoint)
    , m_tokens(tokens)
    , m_scope(scope)
    , m_timeoutSeconds(timeoutSeconds)
{
}

QString DeviceCodeFlow::run(ConsoleStream& console)
{
    OAuthForm request;
    request.add(QStringLiteral("client_id"), m_tokens.clientId());
    if (!m_scope.isEmpty())
        request.add(QStringLiteral("scope"), m_scope);
    // A reply that is not a success is turned into an OAuthFailure by the endpoint itself, with
    // the request attached.
    const OAuthReply device = m_deviceEndpoint.post(request);
    if (!device.isSuccess())
        throw m_deviceEndpoint.failure(Prefix, device, request);
    const QString deviceCode = device.text(QStringLiteral("device_code"));
    const QString userCode = device.printableText(QStringLiteral("user_code"));
    // Google names it verification_url.
    QString verification = device.printableText(QStringLiteral("verification_uri"));
    if (verification.isEmpty())
        verification = device.printableText(QStringLiteral("verification_url"));
    // All three are needed to instruct the user and to poll; verification_uri_complete is
    // optional.
    if (deviceCode.isEmpty() || userCode.isEmpty() || verification.isEmpty())
        throw m_deviceEndpoint.failure(Prefix,
                                       QStringLiteral("the answer lacks device_code, user_code or verification_uri"),
                                       request, device.status());

    // A missing, zero or negative expires_in falls back to 900 seconds.
    qint64 life = device.seconds(QStringLiteral("expires_in"), DefaultLifeSeconds);
    if (life <= 0)
        life = DefaultLifeSeconds;
    // Clamped to at least 1 second, so an interval of 0 cannot make the loop poll without pause.
    qint64 interval = qMax<qint64>(device.seconds(QStringLiteral("interval"), DefaultIntervalSeconds), 1);
    // Example: timeout 600 with a life of 900 gives limit 600 and the "No authorization" message;
    // timeout 1200 or 0 gives limit 900 and the "code expired" message.
    const bool limited = m_timeoutSeconds > 0 && m_timeoutSeconds < life;
    const qint64 limit = limited ? m_timeoutSeconds : life;
    const QDeadlineTimer deadline(limit * 1000);

    console << "To authorize, open " << verification << " in a browser and enter the code " << userCode << Qt::endl;
    const QString complete = device.printableText(QStringLiteral("verification_uri_complete"));
    if (!complete.isEmpty())
        console << "(or open " << complete << " directly)" << Qt::endl;
    console << "Waiting up to " << limit << " seconds for the authorization..." << Qt::endl;

    for (;;) {
        // Checked before sleeping, so no poll starts after the deadline: with 3 seconds left and
        // an interval of 5, the flow gives up at once.
        if (deadline.remainingTime() < interval * 1000)
            throw AuthorizationRefused(limited ? QStringLiteral("No authorization within %1 seconds").arg(limit)
                                               : QStringLiteral("The code expired after %1 seconds without an "
                                                                "authorization")
                                                     .arg(limit));
        // The sleep comes before each poll, the first one included.
        QThread::msleep(static_cast<unsigned long>(interval * 1000));

        // A new form each round, because TokenExchange::post adds client_id and client_secret to
        // the form it is given.
        OAuthForm poll;
        poll.add(QStringLiteral("grant_type"), DeviceGrant);
        poll.addSecret(QStringLiteral("device_code"), deviceCode);
        const OAuthReply answer = m_tokens.post(poll);
        // Error codes are read only from 4xx replies; any other status leaves error empty and goes
        // on to refreshToken.
        const QString error = answer.status() >= 400 && answer.status() < 500 ? answer.error() : QString();
        if (error == QLatin1String("authorization_pending"))
            continue;
        if (error == QLatin1String("slow_down")) {
            // The increase stays for the rest of the wait: 5, then 10, then 15 seconds.
            interval += SlowDownSeconds;
            continue;
        }
        if (error == QLatin1String("access_denied"))
            throw AuthorizationRefused(QStringLiteral("The authorization was refused (access_denied)"));
        if (error == QLatin1String("expired_token"))
            throw AuthorizationRefused(QStringLiteral("The code expired before the authorization (expired_token)"));
        // A success, or any other error, ends here: refreshToken returns the token or throws when
        // the reply is not a success.
        return m_tokens.refreshToken(answer, poll);
    }
}
