#pragma once

#include "OAuthToken.h"
#include "tarnlink_export.h"

#include <functional>

// Where the SMTP session's access token comes from: the token endpoint
// (OAuthTokenClient) or a program (OAuthTokenCommand). A session asks for a
// token when it opens, keeps it for its own life, and after the server
// refused it calls invalidate() with the refused token and asks once more.
class TARNLINK_EXPORT OAuthTokenSource
{
public:
    enum Grant {
        ClientCredentials, // RFC 6749 section 4.4
        RefreshToken,      // RFC 6749 section 6
        Command,           // the first line a program prints
    };

    OAuthTokenSource() = default;
    virtual ~OAuthTokenSource();
    OAuthTokenSource(const OAuthTokenSource&) = delete;
    OAuthTokenSource& operator=(const OAuthTokenSource&) = delete;

    // Asked, from the thread that waits for a token, whether the caller
    // wants to stop: true ends the wait at once. May be empty.
    using StopRequested = std::function<bool()>;

    virtual Grant grant() const = 0;

    // A token for a session that opens now. Throws OAuthFailure when none
    // can be had, or when stopRequested answered true (stopped() then
    // holds): a request to the endpoint is aborted, a command killed with
    // what it started, within a fraction of a second.
    virtual OAuthToken token(const StopRequested& stopRequested) = 0;
    OAuthToken token() { return token(StopRequested()); }

    // The server refused refusedToken: unless a newer token replaced it
    // meanwhile (another session renewed it already), the next token() gets
    // a new one. A token is only ever dropped by the one it was refused to.
    virtual void invalidate(const QString& refusedToken) = 0;

    // Requests made to the endpoint, or runs of the command, so far.
    virtual int requestCount() const = 0;
};
