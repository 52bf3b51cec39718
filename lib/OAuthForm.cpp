/*
 * Builds the body field by field: add keeps the pairs in insertion order, addSecret also records
 * the value in the mask, and encoded joins them, percent-encoded, in that same order.
 */
#include "OAuthForm.h"

#include <QUrl>

void OAuthForm::add(const QString& name, const QString& value)
{
    m_fields.append({name, value});
}

void OAuthForm::addSecret(const QString& name, const QString& value)
{
    add(name, value);
    m_secrets.add(value);
}

// When a name was added twice, the first field of that name wins.
QString OAuthForm::value(const QString& name) const
{
    for (const auto& [fieldName, fieldValue] : m_fields) {
        if (fieldName == name)
            return fieldValue;
    }
    return QString();
}

QByteArray OAuthForm::encode(const QString& text)
{
    // "%20" can only come from a blank: a percent sign is itself encoded.
    return QUrl::toPercentEncoding(text).replace("%20", "+");
}

QByteArray OAuthForm::encoded() const
{
    QByteArray body;
    for (const auto& [name, value] : m_fields) {
        if (!body.isEmpty())
            body += '&';
        body += encode(name) + '=' + encode(value);
    }
    return body;
}
