/*
 * Turns a lifetime into a deadline on the coarse monotonic timer at construction, so secondsLeft
 * and isValidFor only compare the time left against it.
 */
#include "OAuthToken.h"

OAuthToken::OAuthToken(const QString& accessToken, qint64 lifetimeSeconds)
    : m_accessToken(accessToken)
    , m_hasLifetime(lifetimeSeconds >= 0)
{
    if (m_hasLifetime)
        m_expiry.setRemainingTime(lifetimeSeconds * 1000, Qt::CoarseTimer);
}

qint64 OAuthToken::secondsLeft() const
{
    if (!m_hasLifetime)
        return -1;
    return m_expiry.remainingTime() / 1000;
}

bool OAuthToken::isValidFor(qint64 marginSeconds) const
{
    return !isNull() && m_hasLifetime && m_expiry.remainingTime() > marginSeconds * 1000;
}
