/*
 * Runs the authorization-code grant with PKCE over a loopback redirect: a LoopbackListener is
 * bound first so its real port can go into the redirect URI, then the verifier, its S256 challenge
 * and a random state are made, the authorization address is printed, and the listener waits for
 * the browser. The code it brings back is exchanged at the token endpoint through TokenExchange.
 * The browser's page is written after the outcome is known, so it tells the user whether the
 * exchange worked.
 */
#include "LoopbackCodeFlow.h"

#include "AuthorizationRefused.h"
#include "LoopbackListener.h"

#include <ConsoleStream.h>
#include <OAuthFailure.h>
#include <Text.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QMap>
#include <QRandomGenerator>

namespace {

const QString Prefix = QStringLiteral("QString LoopbackCodeFlow::run(ConsoleStream&) -> ");

QByteArray base64Url(const QByteArray& bytes)
{
    // Base64url without padding, as PKCE requires: a 32-byte SHA-256 digest gives a 43-character
    // challenge.
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Random bytes from the system's generator, in base64url: 32 bytes give the
// 43 characters of a PKCE verifier (RFC 7636 section 4.1).
QString randomText(int bytes)
{
    // Each byte is drawn on its own from the system generator over 0..255.
    QByteArray random(bytes, '\0');
    for (char& byte : random)
        byte = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(base64Url(random));
}

} // namespace

// A timeout of 0 or less becomes DefaultTimeoutSeconds, 300.
LoopbackCodeFlow::LoopbackCodeFlow(const QString& authorizeUrl, const TokenExchange& tokens, const QString& scope,
                                   const QList<std::pair<QString, QString>>& parameters, const QUrl& redirectUri,
                                   int timeoutSeconds)
    : m_authorizeUrl(authorizeUrl)
    , m_tokens(tokens)
    , m_scope(scope)
    , m_parameters(parameters)
    , m_redirectUri(redirectUri)
    , m_timeoutSeconds(timeoutSeconds > 0 ? timeoutSeconds : DefaultTimeoutSeconds)
{
}

QString LoopbackCodeFlow::run(ConsoleStream& console)
{
    LoopbackListener listener;
    // port(0) gives 0 for a URI without a port, which lets the system pick a free one.
    if (!listener.listen(static_cast<quint16>(qMax(m_redirectUri.port(0), 0))))
        throw Exception(QStringLiteral("Cannot listen on 127.0.0.1 port %1: %2")
                            .arg(m_redirectUri.port(0))
                            .arg(listener.errorString()));
    QUrl redirect = m_redirectUri;
    redirect.setPort(listener.port());
    const QString redirectUri = redirect.toString(QUrl::FullyEncoded);
    // An empty path becomes "/", the least a browser can request.
    const QString path = redirect.path().isEmpty() ? QStringLiteral("/") : redirect.path();

    // 32 bytes give a 43-character verifier; only its SHA-256 leaves the program before the
    // exchange.
    const QString verifier = randomText(32);
    const QString challenge =
        QString::fromLatin1(base64Url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)));
    // 16 bytes give a 22-character state that the listener compares with the redirect's.
    const QString state = randomText(16);

    // RFC 6749 section 4.1.1, RFC 7636 section 4.3.
    OAuthForm query;
    query.add(QStringLiteral("response_type"), QStringLiteral("code"));
    query.add(QStringLiteral("client_id"), m_tokens.clientId());
    query.add(QStringLiteral("redirect_uri"), redirectUri);
    if (!m_scope.isEmpty())
        query.add(QStringLiteral("scope"), m_scope);
    query.add(QStringLiteral("state"), state);
    query.add(QStringLiteral("code_challenge"), challenge);
    query.add(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    // Extra parameters come last, after the standard fields.
    for (const auto& [name, value] : m_parameters)
        query.add(name, value);
    // An authorization URL that already has a query gets the fields appended with "&".
    const QString separator = m_authorizeUrl.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?");
    const QString authorization = m_authorizeUrl + separator + QString::fromLatin1(query.encoded());

    console << "Open this address in a browser and authorize the application:" << Qt::endl
            << Qt::endl
            << authorization << Qt::endl
            << Qt::endl
            << "Waiting up to " << m_timeoutSeconds << " seconds for the browser to come back to " << redirectUri
            << " ..." << Qt::endl;

    QMap<QString, QString> answer;
    // False when the deadline passed without a request carrying the right path and state.
    if (!listener.waitForRedirect(path, state, QDeadlineTimer(m_timeoutSeconds * 1000LL), answer))
        throw AuthorizationRefused(
            QStringLiteral("No answer from the browser within %1 seconds").arg(m_timeoutSeconds));

    const QString error = answer.value(QStringLiteral("error"));
    // The browser is told of the refusal before the exception leaves, because the listener is
    // destroyed with this function.
    if (!error.isEmpty()) {
        const QString description = answer.value(QStringLiteral("error_description"));
        const QString refusal =
            QStringLiteral("The authorization was refused: %1")
                .arg(Text::oneLine(description.isEmpty() ? error : error + QStringLiteral(": ") + description));
        listener.answer(false, refusal);
        throw AuthorizationRefused(refusal);
    }
    const QString code = answer.value(QStringLiteral("code"));
    if (code.isEmpty()) {
        const QString problem = QStringLiteral("The browser came back without a code");
        listener.answer(false, problem);
        // A plain Exception rather than AuthorizationRefused, so main reports it as a failure.
        throw Exception(problem);
    }

    // RFC 6749 section 4.1.3, RFC 7636 section 4.5.
    OAuthForm exchange;
    exchange.add(QStringLiteral("grant_type"), QStringLiteral("authorization_code"));
    exchange.addSecret(QStringLiteral("code"), code);
    exchange.add(QStringLiteral("redirect_uri"), redirectUri);
    exchange.addSecret(QStringLiteral("code_verifier"), verifier);
    // Only OAuthFailure is caught to send the browser the reason; the success page is written only
    // once the refresh token is in hand.
    try {
        const OAuthReply reply = m_tokens.post(exchange);
        const QString refreshToken = m_tokens.refreshToken(reply, exchange);
        listener.answer(true,
                        QStringLiteral("The application is authorized. You can close this window and go back "
                                       "to quillpost-oauth."));
        return refreshToken;
    } catch (const OAuthFailure& failure) {
        listener.answer(false, failure.reason());
        throw;
    }
}
