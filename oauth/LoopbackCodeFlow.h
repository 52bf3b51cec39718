#pragma once

#include "TokenExchange.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <utility>

class ConsoleStream;

// The authorization-code grant of a native application (RFC 8252): the user
// opens the authorization URL in a browser, which the provider sends back
// to a listener on 127.0.0.1 with a code; the code is exchanged at the token
// endpoint with the PKCE verifier (RFC 7636, S256) that only this program
// knows. A random state ties the redirect to this authorization.
class LoopbackCodeFlow
{
public:
    static constexpr int DefaultTimeoutSeconds = 300;

    // redirectUri: http://127.0.0.1 or http://localhost, a port to listen on
    // (none: any free one) and a path. timeoutSeconds: how long to wait for
    // the browser, 0 for DefaultTimeoutSeconds.
    LoopbackCodeFlow(const QString& authorizeUrl, const TokenExchange& tokens, const QString& scope,
                     const QList<std::pair<QString, QString>>& parameters, const QUrl& redirectUri, int timeoutSeconds);

    // The refresh token. The instructions go to console. Throws
    // AuthorizationRefused when the user refused or did not come back in
    // time, OAuthFailure when the token endpoint failed, and Exception when
    // the listener cannot listen or the redirect holds no code.
    QString run(ConsoleStream& console);

private:
    QString m_authorizeUrl;
    TokenExchange m_tokens;
    QString m_scope;
    QList<std::pair<QString, QString>> m_parameters;
    QUrl m_redirectUri;
    int m_timeoutSeconds;
};
