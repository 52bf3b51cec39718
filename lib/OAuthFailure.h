#pragma once

#include <Exception.h>

#include <QString>

// A token that could not be had: the token endpoint failed or refused, or the
// token command failed. Like Exception, it is defined entirely in this header
// with default visibility, so that it is the same type in every deliverable;
// a handler of Exception catches it too. No text of it ever holds a client
// secret, a refresh token or an access token, in any form.
class __attribute__((visibility("default"))) OAuthFailure : public Exception
{
public:
    OAuthFailure(const QString& prefix, const QString& reason, const QString& oauthError = QString(),
                 int httpStatus = 0)
        : Exception(prefix + reason)
        , m_reason(reason)
        , m_oauthError(oauthError)
        , m_httpStatus(httpStatus)
    {
    }

    // The failure of a request that the caller stopped.
    static OAuthFailure stoppedBy(const QString& prefix, const QString& reason)
    {
        OAuthFailure failure(prefix, reason);
        failure.m_stopped = true;
        return failure;
    }

    // Whether the caller's stop request ended the request, rather than the
    // endpoint or the command.
    bool stopped() const { return m_stopped; }

    // The failure without the trace prefix, naming the endpoint (its URL
    // without query or credentials) or the command: "OAuth token endpoint
    // https://login.example.org/token: invalid_grant: ...".
    QString reason() const { return m_reason; }

    // The endpoint's "error" code of a 4xx answer (RFC 6749 section 5.2:
    // "invalid_grant", "invalid_client"...), else an empty text.
    QString oauthError() const { return m_oauthError; }

    // The endpoint's HTTP status, 0 when none came (no connection, time-out,
    // the token command).
    int httpStatus() const { return m_httpStatus; }

private:
    QString m_reason;
    QString m_oauthError;
    int m_httpStatus;
    bool m_stopped = false;
};
