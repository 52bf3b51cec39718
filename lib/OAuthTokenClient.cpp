/*
 * Keeps one client's settings, the current refresh token and the cached access token in a private
 * object behind a single mutex that every public method takes. token and fetch hold the lock
 * across the whole post in fetchLocked, so a second caller waits, and in token it then usually
 * finds the fresh cache. fetchLocked clears the cache, builds the form for the current grant,
 * posts it and caches the answer's token.
 */
#include "OAuthTokenClient.h"

#include "TarnlinkUtil_p.h"

#include <mutex>

using TarnlinkUtil::bundleText;

class OAuthTokenClientPrivate
{
public:
    OAuthTokenClientPrivate(const QString& tokenUrl, const QString& clientId)
        : endpoint(tokenUrl, OAuthEndpoint::Token)
        , clientId(clientId)
    {
    }

    // Must be called with mutex held: it reads and writes cached, refreshToken and requestCount.
    OAuthToken fetchLocked(const OAuthTokenSource::StopRequested& stopRequested);

    mutable std::mutex mutex;
    OAuthEndpoint endpoint;
    QString clientId;
    QString clientSecret;
    QString refreshToken;
    QString scope;
    OAuthToken cached;
    // Counts the posts attempted, failed ones included, but not a stop seen before posting.
    int requestCount = 0;
};

OAuthTokenClient::OAuthTokenClient(const QString& tokenUrl, const QString& clientId)
    : d(std::make_unique<OAuthTokenClientPrivate>(tokenUrl, clientId))
{
}

OAuthTokenClient::~OAuthTokenClient() = default;

void OAuthTokenClient::setClientSecret(const QString& secret)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->clientSecret = secret;
}

void OAuthTokenClient::setRefreshToken(const QString& refreshToken)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->refreshToken = refreshToken;
    // A new refresh token drops the cached access token, so the next token() call fetches with the
    // new grant.
    d->cached = OAuthToken();
}

void OAuthTokenClient::setScope(const QString& scope)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->scope = scope;
}

void OAuthTokenClient::setCACertFile(const QString& file)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->endpoint.setCACertFile(file);
}

void OAuthTokenClient::setTimeouts(int connectMs, int requestMs)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    d->endpoint.setTimeouts(connectMs, requestMs);
}

OAuthEndpoint OAuthTokenClient::endpoint() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    // Returns a copy taken under the lock, so it cannot race with setCACertFile or setTimeouts.
    return d->endpoint;
}

QString OAuthTokenClient::clientId() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    return d->clientId;
}

QString OAuthTokenClient::scope() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    return d->scope;
}

bool OAuthTokenClient::hasClientSecret() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    return !d->clientSecret.isEmpty();
}

OAuthTokenSource::Grant OAuthTokenClient::grant() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    return d->refreshToken.isEmpty() ? ClientCredentials : RefreshToken;
}

OAuthToken OAuthTokenClient::token(const StopRequested& stopRequested)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    // With ReuseMarginSeconds at 60, a token of 3600 seconds is reused until about 60 seconds
    // remain. A token without a lifetime is never reused, so each call fetches.
    if (d->cached.isValidFor(ReuseMarginSeconds))
        return d->cached;
    return d->fetchLocked(stopRequested);
}

OAuthToken OAuthTokenClient::fetch(const StopRequested& stopRequested)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    return d->fetchLocked(stopRequested);
}

void OAuthTokenClient::invalidate(const QString& refusedToken)
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    // Only a refused token that is still the cached one is dropped, so a caller holding an older
    // token cannot discard a newer one fetched meanwhile.
    if (d->cached.accessToken() == refusedToken)
        d->cached = OAuthToken();
}

int OAuthTokenClient::requestCount() const
{
    const std::lock_guard<std::mutex> lock(d->mutex);
    return d->requestCount;
}

OAuthToken OAuthTokenClientPrivate::fetchLocked(const OAuthTokenSource::StopRequested& stopRequested)
{
    const QString prefix = QStringLiteral("OAuthToken OAuthTokenClient::fetch() -> ");
    // Cleared before posting, so a failure leaves no cache and the next token() retries rather
    // than serving the token it meant to replace.
    cached = OAuthToken();
    const bool refreshing = !refreshToken.isEmpty();
    OAuthForm form;
    form.add(QStringLiteral("grant_type"),
             refreshing ? QStringLiteral("refresh_token") : QStringLiteral("client_credentials"));
    form.add(QStringLiteral("client_id"), clientId);
    if (!clientSecret.isEmpty())
        form.addSecret(QStringLiteral("client_secret"), clientSecret);
    if (refreshing)
        form.addSecret(QStringLiteral("refresh_token"), refreshToken);
    if (!scope.isEmpty())
        form.add(QStringLiteral("scope"), scope);

    // A thread that waited for the lock while its caller asked to stop.
    if (stopRequested && stopRequested())
        throw endpoint.stopped(prefix);
    ++requestCount;
    const OAuthReply reply = endpoint.post(form, stopRequested);
    // A non-2xx answer is reported by its error code or its status before the body's form is
    // looked at.
    if (!reply.isSuccess())
        throw endpoint.failure(prefix, reply, form);
    if (!reply.isJson())
        throw endpoint.failure(prefix, bundleText("OAuthNotJson"), form, reply.status());
    const QString accessToken = reply.text(QStringLiteral("access_token"));
    if (accessToken.isEmpty())
        throw endpoint.failure(prefix, bundleText("OAuthNoAccessToken"), form, reply.status());

    // A client-credentials answer should hold no refresh token (RFC 6749
    // section 4.4.3); one that does must not change the grant behind the
    // administrator's back.
    const QString rotated = reply.text(QStringLiteral("refresh_token"));
    if (refreshing && !rotated.isEmpty())
        refreshToken = rotated;
    // An expires_in that is absent, negative or not whole becomes -1, so the token has no lifetime
    // and token() will not reuse it.
    cached = OAuthToken(accessToken, reply.seconds(QStringLiteral("expires_in"), -1));
    return cached;
}
