#pragma once

#include <OAuthEndpoint.h>

#include <QString>

// The token endpoint at the end of an authorization: posts a grant (a device
// code, an authorization code) with the client's credentials in the body and
// takes the refresh token of the answer (RFC 6749 section 5.1).
class TokenExchange
{
public:
    // An empty secret sends none (a public client).
    TokenExchange(const OAuthEndpoint& endpoint, const QString& clientId, const QString& clientSecret);

    const OAuthEndpoint& endpoint() const { return m_endpoint; }
    QString clientId() const { return m_clientId; }

    // Adds client_id, and client_secret when there is one, to the grant's
    // fields and posts them. Throws OAuthFailure when no answer came.
    OAuthReply post(OAuthForm& form) const;

    // The refresh token of a successful answer. Throws OAuthFailure naming
    // the endpoint when the answer is a refusal, is not JSON, or holds no
    // refresh token (offline access was not asked for).
    QString refreshToken(const OAuthReply& reply, const OAuthForm& form) const;

private:
    OAuthEndpoint m_endpoint;
    QString m_clientId;
    QString m_clientSecret;
};
