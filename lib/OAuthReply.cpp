/*
 * Parses the endpoint's answer once, at construction, and reads its members on demand. A body that
 * is not a JSON object leaves the object empty, so every lookup then yields its empty or fallback
 * value.
 */
#include "OAuthReply.h"

#include "TarnlinkUtil_p.h"

#include <Text.h>

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>

OAuthReply::OAuthReply(int status, const QByteArray& body)
    : m_status(status)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error == QJsonParseError::NoError && document.isObject()) {
        m_json = document.object();
        m_isJson = true;
    }
}

QString OAuthReply::text(const QString& name) const
{
    return m_json.value(name).toString();
}

QString OAuthReply::printableText(const QString& name) const
{
    return Text::oneLine(text(name));
}

// A string such as "3600" goes through toLongLong, so "3600.5" or "1e3" gives fallback. A JSON
// number of 3600.5 fails the floor test instead, and an absent member keeps number at -1.
qint64 OAuthReply::seconds(const QString& name, qint64 fallback) const
{
    const QJsonValue value = m_json.value(name);
    double number = -1;
    if (value.isDouble()) {
        number = value.toDouble();
    } else if (value.isString()) {
        bool ok = false;
        number = value.toString().trimmed().toLongLong(&ok);
        if (!ok)
            return fallback;
    }
    // About 68 years: beyond it a lifetime means nothing.
    if (number < 0 || number > 2147483647.0 || std::floor(number) != number)
        return fallback;
    return static_cast<qint64>(number);
}

QString OAuthReply::problem(const SecretMask& secrets) const
{
    const QString code = Text::oneLine(secrets.apply(error()));
    // Only a 4xx answer with a non-empty code quotes the endpoint's words. A 500 answer, or a 4xx
    // answer without "error", gives the status text.
    if (m_status >= 400 && m_status < 500 && !code.isEmpty()) {
        const QString description = Text::oneLine(secrets.apply(text(QStringLiteral("error_description"))));
        return description.isEmpty() ? code : code + QStringLiteral(": ") + description;
    }
    return TarnlinkUtil::bundleText("OAuthHttpStatus").arg(m_status);
}
