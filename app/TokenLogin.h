#pragma once

#include <OAuthTokenSource.h>
#include <SmtpSession.h>
#include <SmtpSettings.h>

#include <QString>

#include <functional>

class CycleToken;
class SmtpFailure;

// How a session of a cycle logs in, and its one more try after the server
// refused its OAuth access token (XOAUTH2 or OAUTHBEARER): a token that the
// server refuses may have been revoked or have expired early. The session
// then opens again with the cycle's replacement (CycleToken) and runs the
// transfer once more; a second refusal ends the session for the cycle. One
// object per session, used by the thread of that session.
//
// Without a cycle token (no OAuth), open() only opens the session and send()
// only runs the transfer.
class TokenLogin
{
public:
    // cycleToken, shared by the sessions of the cycle, may be null; it must
    // outlive this object.
    TokenLogin(CycleToken* cycleToken, SmtpSettings settings);

    // Asked during a wait for a token whether to stop, as the session asks
    // during a transfer (SmtpSession::setStopRequest); may be empty.
    void setStopRequest(OAuthTokenSource::StopRequested stopRequested);

    // Opens session with the settings and, with OAuth, the cycle's token,
    // fetched on the calling thread. Throws Exception: an OAuthFailure,
    // naming the endpoint or the command, when no token can be had or the
    // stop request ended the wait (OAuthFailure::stopped()).
    void open(SmtpSession& session);

    // Runs transfer, one transfer over session (opened by open()). The first
    // time that the server refuses this session's token, opens the session
    // again with the cycle's replacement and runs transfer once more. Throws
    // what transfer throws; a token that cannot be renewed, or refused
    // again, as an SmtpFailure that ends the session; a renewal that the
    // stop request ended, as an SmtpFailure of the scope Stopped.
    SmtpSession::Reply send(SmtpSession& session, const std::function<SmtpSession::Reply()>& transfer);

private:
    void reopen(SmtpSession& session, const SmtpFailure& refusal);

    CycleToken* m_cycleToken;
    SmtpSettings m_settings;
    OAuthTokenSource::StopRequested m_stopRequested;
    QString m_token;
    bool m_retried = false;
};
