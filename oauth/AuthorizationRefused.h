#pragma once

#include <Exception.h>

#include <QString>

// The user did not authorize: refused, or let the code or the wait run out.
// Unlike an OAuthFailure, nothing is wrong with the endpoint or the client.
class AuthorizationRefused : public Exception
{
public:
    explicit AuthorizationRefused(const QString& message)
        : Exception(message)
    {
    }
};
