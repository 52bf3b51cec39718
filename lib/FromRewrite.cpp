/*
 * Maps the Mode and Style enums to and from their configuration words through two fixed tables,
 * and reduces a domain name to the key under which domains are compared. The word lookups are
 * exact and case-sensitive, so "Never" or " never" matches no mode. domainKey trims the name and
 * drops one final dot. It then converts the name to its ASCII form and lowercases it. Any label
 * that breaks the hostname rules makes it return an empty string.
 */
#include "FromRewrite.h"

#include <QUrl>

#include <array>
#include <utility>

namespace {

// modeFromWord and word both scan this table, so a new mode needs its word added here.
const std::array<std::pair<FromRewrite::Mode, const char*>, 4> ModeWords{{
    {FromRewrite::Mode::Never, "never"},
    {FromRewrite::Mode::Always, "always"},
    {FromRewrite::Mode::Foreign, "foreign"},
    {FromRewrite::Mode::Dmarc, "dmarc"},
}};

const std::array<std::pair<FromRewrite::Style, const char*>, 2> StyleWords{{
    {FromRewrite::Style::Header, "header"},
    {FromRewrite::Style::Wrap, "wrap"},
}};

} // namespace

bool FromRewrite::modeFromWord(const QString& word, Mode& mode)
{
    // When nothing matches, mode keeps the value it had.
    for (const auto& [value, text] : ModeWords) {
        if (word == QLatin1String(text)) {
            mode = value;
            return true;
        }
    }
    return false;
}

bool FromRewrite::styleFromWord(const QString& word, Style& style)
{
    for (const auto& [value, text] : StyleWords) {
        if (word == QLatin1String(text)) {
            style = value;
            return true;
        }
    }
    return false;
}

QString FromRewrite::word(Mode mode)
{
    for (const auto& [value, text] : ModeWords) {
        if (value == mode)
            return QString::fromLatin1(text);
    }
    // An empty result means a value that has no entry in the table.
    return {};
}

QString FromRewrite::word(Style style)
{
    for (const auto& [value, text] : StyleWords) {
        if (value == style)
            return QString::fromLatin1(text);
    }
    return {};
}

QString FromRewrite::domainKey(const QString& domain)
{
    QString name = domain.trimmed();
    // A fully qualified name's final dot names the same domain.
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    // The 253-octet limit is checked on the text before conversion; for example, "Example.COM." is
    // already "Example.COM" at this point.
    if (name.isEmpty() || name.size() > 253)
        return {};
    // toAce returns an empty array when the name cannot be converted.
    const QByteArray ace = QUrl::toAce(name, QUrl::AceTransitionalProcessing);
    if (ace.isEmpty())
        return {};
    // RFC 1035 section 2.3.1 with RFC 1123's leading digits: letters,
    // digits and inner hyphens, labels of 1 to 63 octets.
    const QList<QByteArray> labels = ace.toLower().split('.');
    // Splitting "a..b" yields an empty label, which is rejected here.
    for (const QByteArray& label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith('-') || label.endsWith('-'))
            return {};
        for (char c : label) {
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
                return {};
        }
    }
    // For example, " Example.COM. " gives "example.com".
    return QString::fromLatin1(ace.toLower());
}
