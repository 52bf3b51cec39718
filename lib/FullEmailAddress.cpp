#include "FullEmailAddress.h"

#include "TarnlinkUtil_p.h"

#include <Text.h>

#include <QRegularExpression>

#include <algorithm>

using TarnlinkUtil::bundleText;
using TarnlinkUtil::fail;

namespace {

// The address between angle brackets is the third capture. Explicit
// classes, without the case-insensitive option; a local part may hold
// letters beyond ASCII, the domain is in its ASCII form (see
// EmailAddress.cpp).
const QRegularExpression& fullEmailPattern()
{
    static const QRegularExpression pattern(QStringLiteral(
        R"re((^\s*(?:"?([^"]*)"?\s)?<((?:[A-Za-z0-9._%+-]|[^\x00-\x7F\p{C}\p{Z}])+@[A-Za-z0-9.-]+\.(?:[A-Za-z]{2,}|xn--[A-Za-z0-9-]+))>\s*\z))re"));
    return pattern;
}

const QRegularExpression& displayNameRegex()
{
    static const QRegularExpression pattern(QStringLiteral(R"(^"?[a-zA-Z \-\.'\"]+"?\z)"));
    return pattern;
}

// C0 controls, DEL and C1 controls: a CR or LF would end a header line or an
// SMTP command early, the others have no place in an address either.
bool hasControlCharacter(const QString& text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        const char16_t code = c.unicode();
        return code < 0x20 || (code >= 0x7F && code <= 0x9F);
    });
}

} // namespace

class FullEmailAddressPrivate
{
public:
    QString displayName;
};

FullEmailAddress::FullEmailAddress(QObject* parent)
    : EmailAddress(parent)
    , d(std::make_unique<FullEmailAddressPrivate>())
{
}

FullEmailAddress::FullEmailAddress(const QString& text, QObject* parent)
    : EmailAddress(parent)
    , d(std::make_unique<FullEmailAddressPrivate>())
{
    init(text);
}

FullEmailAddress::FullEmailAddress(const FullEmailAddress& other)
    : EmailAddress(other)
    , d(std::make_unique<FullEmailAddressPrivate>(*other.d))
{
}

FullEmailAddress& FullEmailAddress::operator=(FullEmailAddress other)
{
    d->displayName = other.d->displayName;
    m_domain = other.m_domain;
    m_user = other.m_user;
    return *this;
}

QString FullEmailAddress::displayName() const
{
    return d->displayName;
}

void FullEmailAddress::setDisplayName(const QString& name)
{
    d->displayName = name;
}

bool FullEmailAddress::hasDisplayName() const
{
    return !d->displayName.isEmpty();
}

FullEmailAddress::~FullEmailAddress() = default;

void FullEmailAddress::init(const QString& text)
{
    const qsizetype blank = text.lastIndexOf(QLatin1Char(' '));
    if (blank < 0) {
        EmailAddress::init(text.trimmed());
        return;
    }
    QString name = text.left(blank);
    if (name.startsWith(QLatin1Char('"')))
        name.remove(0, 1);
    if (name.endsWith(QLatin1Char('"')))
        name.chop(1);
    d->displayName = name;
    EmailAddress::init(text.mid(blank + 1).trimmed());
}

bool FullEmailAddress::isDisplayNameValid() const
{
    return isDisplayNameValid(d->displayName);
}

bool FullEmailAddress::isDisplayNameValid(const QString& name)
{
    return name.isEmpty() || displayNameRegex().match(name).hasMatch();
}

QString FullEmailAddress::toString(rfc2047Encoding encoding) const
{
    if (d->displayName.isEmpty())
        return QStringLiteral("<%1>").arg(email());
    if (encoding == rfc2047None)
        return QStringLiteral("\"%1\" <%2>").arg(d->displayName, email());
    return QStringLiteral("%1 <%2>").arg(Text::rfc2047Encode(d->displayName, encoding == rfc2047Alternate), email());
}

bool FullEmailAddress::isFullEmailValid() const
{
    if (hasControlCharacter(d->displayName))
        return false;
    // The bracketed part must be the address itself: text that the optional
    // display-name group took in (an address holding "> <") does not count.
    const QRegularExpressionMatch match = fullEmailPattern().match(toString(rfc2047None));
    return match.hasMatch() && match.capturedView(3) == email();
}

bool FullEmailAddress::isFullEmailValid(const QString& text)
{
    return FullEmailAddress(text).isFullEmailValid();
}

QString FullEmailAddress::fullEmail() const
{
    const QString prefix = QStringLiteral("QString FullEmailAddress::fullEmail() -> ");
    const QString text = toString(rfc2047None);
    if (!isFullEmailValid())
        fail(prefix, bundleText("MalFormedEmail").arg(text));
    return text;
}

QString FullEmailAddress::setFullEmail(const QString& text)
{
    const QString prefix = QStringLiteral("QString FullEmailAddress::setFullEmail(const QString&) -> ");
    const QString previous = toString(rfc2047None);
    if (!EmailAddress::isEmailValid(text))
        fail(prefix, bundleText("MalFormedEmail").arg(previous));
    init(text);
    return previous;
}
