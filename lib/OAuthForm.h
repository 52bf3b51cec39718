#pragma once

#include "SecretMask.h"
#include "tarnlink_export.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

// The fields of a request to an OAuth endpoint, as the
// application/x-www-form-urlencoded body it is posted as (RFC 6749 appendix
// B), and the mask of the values that must never be shown.
class TARNLINK_EXPORT OAuthForm
{
public:
    void add(const QString& name, const QString& value);
    // A client secret, a refresh token, an authorization or device code, a
    // code verifier: sent, never shown.
    void addSecret(const QString& name, const QString& value);

    // The value of a field, a null text when the form has none.
    QString value(const QString& name) const;

    // name=value pairs joined by "&", each UTF-8 and percent-encoded but for
    // the unreserved characters, a blank as "+".
    QByteArray encoded() const;

    const SecretMask& secrets() const { return m_secrets; }

    static QByteArray encode(const QString& text);

private:
    QList<std::pair<QString, QString>> m_fields;
    SecretMask m_secrets;
};
