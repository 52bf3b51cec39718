#pragma once

#include "tarnlink_export.h"

#include <QDeadlineTimer>
#include <QString>

// An access token and how long it stays valid, counted on the monotonic
// clock from the moment it was received. Kept in memory only.
class TARNLINK_EXPORT OAuthToken
{
public:
    // A null token.
    OAuthToken() = default;
    // lifetimeSeconds below zero: the source did not say (a token command,
    // an endpoint without "expires_in").
    OAuthToken(const QString& accessToken, qint64 lifetimeSeconds);

    bool isNull() const { return m_accessToken.isEmpty(); }
    QString accessToken() const { return m_accessToken; }

    bool hasLifetime() const { return m_hasLifetime; }
    // Whole seconds left, 0 once expired; -1 when the lifetime is not known.
    qint64 secondsLeft() const;
    // Whether the token has more than marginSeconds left. A token of unknown
    // lifetime never has.
    bool isValidFor(qint64 marginSeconds) const;

private:
    QString m_accessToken;
    QDeadlineTimer m_expiry;
    bool m_hasLifetime = false;
};
