#pragma once

#include "RateLimiter.h"

#include <memory>

class OAuthTokenSource;
class Trace;

// What the SMTP sessions of every cycle share, each from its own thread,
// for as long as the service runs: the trace they write to, the pace they
// keep together (RateLimiter), and the source of their OAuth access tokens,
// whose cached token and rotated refresh token outlive every cycle. Each
// part serves any number of threads. Owned by the scheduler; the
// configuration, a value, holds none of it.
class SessionServices
{
public:
    // trace must outlive this object; tokenSource is null without OAuth.
    SessionServices(Trace& trace, std::shared_ptr<OAuthTokenSource> tokenSource);
    ~SessionServices();
    SessionServices(const SessionServices&) = delete;
    SessionServices& operator=(const SessionServices&) = delete;

    Trace& trace() { return m_trace; }
    RateLimiter& limiter() { return m_limiter; }
    // Null without OAuth.
    OAuthTokenSource* tokenSource() { return m_tokenSource.get(); }

private:
    Trace& m_trace;
    RateLimiter m_limiter;
    std::shared_ptr<OAuthTokenSource> m_tokenSource;
};
