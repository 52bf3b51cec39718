#include "OAuthTokenClient.h"

#include "TarnlinkUtil_p.h"

using TarnlinkUtil::bundleText;

OAuthTokenClient::OAuthTokenClient(const QString& tokenUrl, const QString& clientId)
    : m_endpoint(tokenUrl, OAuthEndpoint::Token)
    , m_clientId(clientId)
{
}

OAuthTokenClient::~OAuthTokenClient() = default;

void OAuthTokenClient::setClientSecret(const QString& secret)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_clientSecret = secret;
}

void OAuthTokenClient::setRefreshToken(const QString& refreshToken)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_refreshToken = refreshToken;
    m_cached = OAuthToken();
}

void OAuthTokenClient::setScope(const QString& scope)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_scope = scope;
}

void OAuthTokenClient::setCACertFile(const QString& file)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_endpoint.setCACertFile(file);
}

void OAuthTokenClient::setTimeouts(int connectMs, int requestMs)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_endpoint.setTimeouts(connectMs, requestMs);
}

OAuthEndpoint OAuthTokenClient::endpoint() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_endpoint;
}

QString OAuthTokenClient::clientId() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_clientId;
}

QString OAuthTokenClient::scope() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_scope;
}

bool OAuthTokenClient::hasClientSecret() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return !m_clientSecret.isEmpty();
}

OAuthTokenSource::Grant OAuthTokenClient::grant() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_refreshToken.isEmpty() ? ClientCredentials : RefreshToken;
}

OAuthToken OAuthTokenClient::token()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cached.isValidFor(ReuseMarginSeconds))
        return m_cached;
    return fetchLocked();
}

OAuthToken OAuthTokenClient::fetch()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return fetchLocked();
}

void OAuthTokenClient::invalidate()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_cached = OAuthToken();
}

int OAuthTokenClient::requestCount() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_requestCount;
}

OAuthToken OAuthTokenClient::fetchLocked()
{
    const QString prefix = QStringLiteral("OAuthToken OAuthTokenClient::fetch() -> ");
    m_cached = OAuthToken();
    const bool refreshing = !m_refreshToken.isEmpty();
    OAuthForm form;
    form.add(QStringLiteral("grant_type"),
             refreshing ? QStringLiteral("refresh_token") : QStringLiteral("client_credentials"));
    form.add(QStringLiteral("client_id"), m_clientId);
    if (!m_clientSecret.isEmpty())
        form.addSecret(QStringLiteral("client_secret"), m_clientSecret);
    if (refreshing)
        form.addSecret(QStringLiteral("refresh_token"), m_refreshToken);
    if (!m_scope.isEmpty())
        form.add(QStringLiteral("scope"), m_scope);

    ++m_requestCount;
    const OAuthReply reply = m_endpoint.post(form);
    if (!reply.isSuccess())
        throw m_endpoint.failure(prefix, reply, form);
    if (!reply.isJson())
        throw m_endpoint.failure(prefix, bundleText("OAuthNotJson"), form, reply.status());
    const QString accessToken = reply.text(QStringLiteral("access_token"));
    if (accessToken.isEmpty())
        throw m_endpoint.failure(prefix, bundleText("OAuthNoAccessToken"), form, reply.status());

    // A client-credentials answer should hold no refresh token (RFC 6749
    // section 4.4.3); one that does must not change the grant behind the
    // administrator's back.
    const QString rotated = reply.text(QStringLiteral("refresh_token"));
    if (refreshing && !rotated.isEmpty())
        m_refreshToken = rotated;
    m_cached = OAuthToken(accessToken, reply.seconds(QStringLiteral("expires_in"), -1));
    return m_cached;
}
