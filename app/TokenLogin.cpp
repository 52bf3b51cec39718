/*
 * Wraps a session's open and transfer so that a refused OAuth token gets exactly one renewal.
 * open() fetches the cycle's token through CycleToken and keeps it in m_token. send() runs the
 * transfer in a loop, and on the first login refusal reopen() asks CycleToken for a replacement of
 * m_token and opens the session again before the loop retries. m_retried is never reset, so the
 * single retry covers the object's whole life.
 */
#include "TokenLogin.h"

#include "BundleText.h"
#include "CycleToken.h"

#include <OAuthFailure.h>
#include <SmtpFailure.h>

namespace {

const QString Prefix = QStringLiteral("void TokenLogin::send(SmtpConfig&, const std::function<void()>&) -> ");

SmtpFailure refusedAgain(const SmtpFailure& failure)
{
    const QString reason = bundleText("OAuthTokenRefusedAgain").arg(failure.reason());
    // Keeps the server's reply code and text, and scopes the failure to the session.
    return SmtpFailure(Prefix + reason, SmtpFailure::Session, failure.replyCode(), failure.replyText(), reason, true);
}

} // namespace

TokenLogin::TokenLogin(CycleToken* cycleToken, SmtpSettings settings)
    : m_cycleToken(cycleToken)
    , m_settings(std::move(settings))
{
}

void TokenLogin::setStopRequest(OAuthTokenSource::StopRequested stopRequested)
{
    m_stopRequested = std::move(stopRequested);
}

void TokenLogin::open(SmtpSession& session)
{
    // Without a cycle token m_token stays empty and the session opens without one.
    if (m_cycleToken)
        m_token = m_cycleToken->token(m_stopRequested);
    session.open(m_settings, m_token);
}

SmtpSession::Reply TokenLogin::send(SmtpSession& session, const std::function<SmtpSession::Reply()>& transfer)
{
    for (;;) {
        try {
            return transfer();
        } catch (SmtpFailure& failure) {
            // Any other failure, and every failure without OAuth, passes through unchanged.
            if (!m_cycleToken || !failure.isLoginRefused())
                throw;
            if (m_retried)
                throw refusedAgain(failure);
            m_retried = true;
            reopen(session, failure);
        }
    }
}

void TokenLogin::reopen(SmtpSession& session, const SmtpFailure& refusal)
{
    QString replacement;
    try {
        replacement = m_cycleToken->replacement(m_token, m_stopRequested);
    } catch (Exception& e) {
        // The cast tells an OAuthFailure from another Exception so that its reason and stop flag
        // can be read.
        const auto* oauth = dynamic_cast<const OAuthFailure*>(&e);
        const QString reason = oauth ? oauth->reason() : e.detail();
        // Stopped, the message was not sent and stays for the next cycle, as
        // one whose transfer was stopped.
        if (oauth && oauth->stopped())
            throw SmtpFailure(Prefix + reason, SmtpFailure::Stopped, 0, QString(), reason);
        // No later message could be sent either.
        throw SmtpFailure(Prefix + reason, SmtpFailure::Session, 0, QString(), reason);
    }
    // The cycle's one renewal was refused already: no other token to try.
    if (replacement.isNull())
        throw refusedAgain(refusal);
    m_token = replacement;
    session.open(m_settings, m_token);
}
