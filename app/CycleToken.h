#pragma once

#include <OAuthTokenSource.h>

#include <QString>

#include <mutex>

// The OAuth access token of one resend cycle, shared by its sessions, each
// on its own thread: fetched once, by the first session that opens, and
// renewed at most once, by the first session whose login the server refused
// with it; a session refused with a token another session has replaced
// already takes the replacement without a request. A cycle therefore makes
// at most two token requests, whatever the number of its sessions.
class CycleToken
{
public:
    // source must outlive this object.
    explicit CycleToken(OAuthTokenSource& source);
    CycleToken(const CycleToken&) = delete;
    CycleToken& operator=(const CycleToken&) = delete;

    // The cycle's token, got from the source at the first call, on the
    // calling thread; the other callers wait for it. Throws OAuthFailure
    // when none can be had (and again at the next call), or when
    // stopRequested answered true during the wait (stopped() then holds).
    QString token(const OAuthTokenSource::StopRequested& stopRequested);

    // The server refused refused, the cycle's first token: the token to log
    // in with instead, renewed once in the cycle (the source may give the
    // same one again). Null for any other token: the renewed one refused,
    // there is no other to try. Throws OAuthFailure when the renewal fails
    // or is stopped, as token() does.
    QString replacement(const QString& refused, const OAuthTokenSource::StopRequested& stopRequested);

private:
    std::mutex m_mutex;
    OAuthTokenSource& m_source;
    QString m_first;
    QString m_renewed;
};
