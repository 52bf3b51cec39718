#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>

// The forms in which a secret could leak into a text: clear, base64,
// base64url, percent-encoded, and form-encoded (a blank as "+").
inline QStringList secretForms(const QString& secret)
{
    const QByteArray bytes = secret.toUtf8();
    const QString percent = QString::fromLatin1(QUrl::toPercentEncoding(secret));
    return {secret, QString::fromLatin1(bytes.toBase64()),
            QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)),
            percent, QString(percent).replace(QLatin1String("%20"), QLatin1String("+"))};
}

// The first form of any of the secrets that text holds, an empty text when
// it holds none; for QVERIFY2(leak.isEmpty(), ...).
inline QString leakedSecret(const QString& text, const QStringList& secrets)
{
    for (const QString& secret : secrets) {
        for (const QString& form : secretForms(secret)) {
            if (!form.isEmpty() && text.contains(form, Qt::CaseInsensitive))
                return form;
        }
    }
    return QString();
}

// The bytes of the dumps of a full protocol trace ("0000: 41 55 54 48 ...
// AUTH ..."), joined: a dump cuts its text every 16 bytes, so a secret in it
// shows whole only here.
inline QString dumpedData(const QString& trace)
{
    static const QRegularExpression dumpLine(QStringLiteral("^[0-9a-f]{4,}: ((?:[0-9a-f]{2} |   ){16})"),
                                             QRegularExpression::MultilineOption);
    QByteArray bytes;
    for (auto match = dumpLine.globalMatch(trace); match.hasNext();)
        bytes += QByteArray::fromHex(match.next().captured(1).toLatin1());
    return QString::fromLatin1(bytes);
}
