#include "TokenLogin.h"

#include "BundleText.h"

#include <OAuthFailure.h>
#include <OAuthTokenSource.h>
#include <SmtpConfig.h>
#include <SmtpFailure.h>

namespace {

const QString Prefix = QStringLiteral("void TokenLogin::send(SmtpConfig&, const std::function<void()>&) -> ");

} // namespace

void TokenLogin::openSession(SmtpConfig& session, OAuthTokenSource* source)
{
    // The sessions of a cycle share the source, each from its own thread:
    // the sources serve any number of threads.
    if (source)
        session.setBearerToken(source->token().accessToken());
    session.openSession();
}

TokenLogin::TokenLogin(std::shared_ptr<OAuthTokenSource> source)
    : m_source(std::move(source))
{
}

void TokenLogin::send(SmtpConfig& session, const std::function<void()>& transfer)
{
    for (;;) {
        try {
            transfer();
            return;
        } catch (SmtpFailure& failure) {
            if (!m_source || !failure.isLoginRefused())
                throw;
            if (m_renewed) {
                const QString reason = bundleText("OAuthTokenRefusedAgain").arg(failure.reason());
                throw SmtpFailure(Prefix + reason, SmtpFailure::Session, failure.replyCode(), failure.replyText(),
                                  reason, true);
            }
        }
        m_renewed = true;
        renew(session);
    }
}

void TokenLogin::renew(SmtpConfig& session)
{
    m_source->invalidate();
    // The settings change only while the session is closed.
    session.closeSession();
    try {
        openSession(session, m_source.get());
    } catch (Exception& e) {
        // No later message could be sent either.
        const auto* oauth = dynamic_cast<const OAuthFailure*>(&e);
        const QString reason = oauth ? oauth->reason() : e.detail();
        throw SmtpFailure(Prefix + reason, SmtpFailure::Session, 0, QString(), reason);
    }
}
