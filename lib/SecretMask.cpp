#include "SecretMask.h"

#include <QByteArray>
#include <QUrl>

#include <algorithm>

namespace {

// Base64 characters shorter than this are left alone inside a longer text:
// they would hide unrelated text more often than a secret.
constexpr int ShortestEncodedPart = 6;

} // namespace

void SecretMask::add(const QString& secret)
{
    if (secret.isEmpty())
        return;
    addForm(secret, Qt::CaseSensitive);

    const QByteArray bytes = secret.toUtf8();
    const QString percent = QString::fromLatin1(QUrl::toPercentEncoding(secret));
    addForm(percent, Qt::CaseInsensitive);
    addForm(QString(percent).replace(QLatin1String("%20"), QLatin1String("+")), Qt::CaseInsensitive);

    addForm(QString::fromLatin1(bytes.toBase64()), Qt::CaseSensitive);
    // Inside a longer base64 text the secret starts at a byte offset of 0, 1
    // or 2 modulo 3; only the characters that its bits alone decide are the
    // same whatever surrounds it.
    for (int offset = 0; offset < 3; ++offset) {
        const QByteArray encoded = (QByteArray(offset, '\0') + bytes).toBase64();
        const qsizetype first = (8 * offset + 5) / 6;
        const qsizetype end = 8 * (offset + bytes.size()) / 6;
        if (end - first < ShortestEncodedPart)
            continue;
        const QString part = QString::fromLatin1(encoded.mid(first, end - first));
        addForm(part, Qt::CaseSensitive);
        addForm(QString(part).replace(QLatin1Char('+'), QLatin1Char('-')).replace(QLatin1Char('/'), QLatin1Char('_')),
                Qt::CaseSensitive);
    }
}

void SecretMask::add(const SecretMask& other)
{
    for (const auto& [form, sensitivity] : other.m_forms)
        addForm(form, sensitivity);
}

void SecretMask::addForm(const QString& form, Qt::CaseSensitivity sensitivity)
{
    const auto known =
        std::find_if(m_forms.cbegin(), m_forms.cend(), [&form](const auto& entry) { return entry.first == form; });
    if (known != m_forms.cend())
        return;
    const auto position = std::find_if(m_forms.begin(), m_forms.end(),
                                       [&form](const auto& entry) { return entry.first.size() < form.size(); });
    m_forms.insert(position, {form, sensitivity});
}

QString SecretMask::apply(const QString& text) const
{
    QString masked = text;
    for (const auto& [form, sensitivity] : m_forms)
        masked.replace(form, QLatin1String(Mask), sensitivity);
    return masked;
}
