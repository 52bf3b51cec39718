#pragma once

#include "SecretMask.h"
#include "tarnlink_export.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// An OAuth endpoint's answer: its HTTP status and its JSON object
// (RFC 6749 sections 5.1 and 5.2, RFC 8628 section 3.2).
class TARNLINK_EXPORT OAuthReply
{
public:
    OAuthReply(int status, const QByteArray& body);

    int status() const { return m_status; }
    bool isSuccess() const { return m_status >= 200 && m_status < 300; }
    // Whether the body is a JSON object.
    bool isJson() const { return m_isJson; }
    QJsonObject json() const { return m_json; }

    // A string member, an empty text when absent or not a string.
    QString text(const QString& name) const;
    // The same on one line, control characters (a terminal's escape
    // sequences) as "?", cut at a few hundred characters: what may be shown
    // of it.
    QString printableText(const QString& name) const;
    // A whole number of seconds, given as a JSON number or as the text of
    // one (some endpoints quote "expires_in"); fallback when absent, not a
    // whole number or below zero.
    qint64 seconds(const QString& name, qint64 fallback) const;

    // The "error" code of a refusal ("invalid_grant", "authorization_pending"),
    // an empty text when the answer has none.
    QString error() const { return text(QStringLiteral("error")); }

    // What a failed answer says, for a message: "error: error_description"
    // for a 4xx answer with a JSON "error" (the description when there is
    // one), else "HTTP status N". The secrets are hidden before the texts
    // are cut, so that none straddling the cut shows in part.
    QString problem(const SecretMask& secrets = SecretMask()) const;

private:
    int m_status;
    QJsonObject m_json;
    bool m_isJson = false;
};
