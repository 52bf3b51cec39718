/*
 * Adds the client credentials to each grant form, posts it to the token endpoint, and turns the
 * answer into a refresh token or an OAuthFailure carrying the form and status.
 */
#include "TokenExchange.h"

namespace {

const QString Prefix = QStringLiteral("QString TokenExchange::refreshToken(const OAuthReply&, const OAuthForm&) -> ");

} // namespace

TokenExchange::TokenExchange(const OAuthEndpoint& endpoint, const QString& clientId, const QString& clientSecret)
    : m_endpoint(endpoint)
    , m_clientId(clientId)
    , m_clientSecret(clientSecret)
{
}

OAuthReply TokenExchange::post(OAuthForm& form) const
{
    // The form is changed in place, so posting the same form twice would repeat client_id; callers
    // build a fresh one each time.
    form.add(QStringLiteral("client_id"), m_clientId);
    if (!m_clientSecret.isEmpty())
        form.addSecret(QStringLiteral("client_secret"), m_clientSecret);
    return m_endpoint.post(form);
}

QString TokenExchange::refreshToken(const OAuthReply& reply, const OAuthForm& form) const
{
    // Checked in order: a refusal first, then a non-JSON body, then a missing refresh_token.
    if (!reply.isSuccess())
        throw m_endpoint.failure(Prefix, reply, form);
    if (!reply.isJson())
        throw m_endpoint.failure(Prefix, QStringLiteral("the answer is not JSON"), form, reply.status());
    const QString refreshToken = reply.text(QStringLiteral("refresh_token"));
    if (refreshToken.isEmpty())
        throw m_endpoint.failure(Prefix,
                                 QStringLiteral("the answer holds no refresh_token: ask for offline access (the "
                                                "scope offline_access, or the authorization parameters "
                                                "access_type=offline and prompt=consent)"),
                                 form, reply.status());
    return refreshToken;
}
