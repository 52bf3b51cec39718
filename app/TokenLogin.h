#pragma once

#include <functional>
#include <memory>

class OAuthTokenSource;
class SmtpConfig;

// The access token of a session that logs in with OAuth (XOAUTH2 or
// OAUTHBEARER), and the one more try after the server refused it. A session
// opens with the source's token: its cached one while that has more than a
// minute left, else a new one (a token command runs each time). A token
// that the server refuses may have been revoked or have expired early: the
// source forgets it, gives a new one, the session is opened again with it
// and the transfer tried once more. A second refusal ends the session for
// the cycle, so that a session costs at most two token requests.
//
// Without a source (no OAuth), openSession() only opens the session and
// send() only runs the transfer.
class TokenLogin
{
public:
    // Opens session, with the source's access token when there is a source.
    // Throws Exception: an OAuthFailure, naming the endpoint or the command,
    // when no token can be had.
    static void openSession(SmtpConfig& session, OAuthTokenSource* source);

    // source: the configuration's, which every session shares; may be null.
    explicit TokenLogin(std::shared_ptr<OAuthTokenSource> source);

    // Runs transfer, one transfer over session (opened by openSession()).
    // The first time in this object's life that the server refuses the
    // token, gets a new one, opens the session again and runs transfer once
    // more. Throws what transfer throws; a token that cannot be renewed, or
    // refused again, as an SmtpFailure that ends the session.
    void send(SmtpConfig& session, const std::function<void()>& transfer);

private:
    void renew(SmtpConfig& session);

    std::shared_ptr<OAuthTokenSource> m_source;
    bool m_renewed = false;
};
