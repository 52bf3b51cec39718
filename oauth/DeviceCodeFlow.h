#pragma once

#include "TokenExchange.h"

#include <OAuthEndpoint.h>

#include <QString>

class ConsoleStream;

// The device authorization grant (RFC 8628): asks the device authorization
// endpoint for a user code, tells the user where to enter it, then polls the
// token endpoint at the interval the endpoint gave (longer by 5 seconds at
// each slow_down) until the user has authorized, refused, or the code
// expired.
class DeviceCodeFlow
{
public:
    // timeoutSeconds: a limit shorter than the code's life, 0 for none.
    DeviceCodeFlow(const OAuthEndpoint& deviceEndpoint, const TokenExchange& tokens, const QString& scope,
                   int timeoutSeconds);

    // The refresh token. The instructions go to console. Throws
    // AuthorizationRefused when the user refused or the time ran out, and
    // OAuthFailure when an endpoint failed.
    QString run(ConsoleStream& console);

private:
    OAuthEndpoint m_deviceEndpoint;
    TokenExchange m_tokens;
    QString m_scope;
    int m_timeoutSeconds;
};
