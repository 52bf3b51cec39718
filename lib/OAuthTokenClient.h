#pragma once

#include "OAuthEndpoint.h"
#include "OAuthTokenSource.h"
#include "tarnlink_export.h"

#include <QString>

#include <memory>

class OAuthTokenClientPrivate;

// Access tokens from an OAuth token endpoint: the refresh-token grant
// (RFC 6749 section 6) when a refresh token is set, else the
// client-credentials grant (section 4.4). The client authenticates in the
// form body: client_id, and client_secret when set; scope goes in both grants
// when set. A refresh token in an answer replaces the current one at once,
// since the endpoint may have revoked the old one; it lives in memory only,
// like the access token, which is reused while it has more than
// ReuseMarginSeconds left.
//
// One object serves any number of threads: a request is made by one thread
// at a time, and the others wait for its token.
class TARNLINK_EXPORT OAuthTokenClient : public OAuthTokenSource
{
public:
    static constexpr int ReuseMarginSeconds = 60;

    // Throws OAuthFailure when the URL cannot serve (see OAuthEndpoint).
    OAuthTokenClient(const QString& tokenUrl, const QString& clientId);
    ~OAuthTokenClient() override;

    // An empty text sends none.
    void setClientSecret(const QString& secret);
    // An empty text selects the client-credentials grant.
    void setRefreshToken(const QString& refreshToken);
    // Blank-separated scopes; an empty text sends none.
    void setScope(const QString& scope);
    // Empty: the system's trust store.
    void setCACertFile(const QString& file);
    // Milliseconds; 0 or less keeps the default (OAuthEndpoint).
    void setTimeouts(int connectMs, int requestMs);

    OAuthEndpoint endpoint() const;
    QString clientId() const;
    QString scope() const;
    bool hasClientSecret() const;

    Grant grant() const override;
    // The cached token while it has more than ReuseMarginSeconds left, else
    // a new one (fetch()).
    OAuthToken token(const StopRequested& stopRequested) override;
    using OAuthTokenSource::token;
    // A new token from the endpoint, which the cache then holds. Throws
    // OAuthFailure naming the endpoint: its "error: error_description" for a
    // 4xx answer in JSON, else the HTTP status or the cause (time-out, no
    // connection, an answer that is not JSON or holds no access_token, a
    // stop request).
    OAuthToken fetch(const StopRequested& stopRequested = StopRequested());
    void invalidate(const QString& refusedToken) override;
    int requestCount() const override;

private:
    const std::unique_ptr<OAuthTokenClientPrivate> d;
};
