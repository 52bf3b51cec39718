#include "EmailAddress.h"

#include "TarnlinkUtil_p.h"

#include <QRegularExpression>

using TarnlinkUtil::bundleText;
using TarnlinkUtil::fail;

namespace {

const QRegularExpression& emailPattern()
{
    // Explicit ASCII classes and no case-insensitive option: case folding
    // would let U+017F (long s) pass for "s" and the Kelvin sign for "k", so
    // that the envelope would differ from the header. "\z": "$" would also
    // accept a final line feed. A local part may hold letters beyond ASCII
    // (RFC 6531 section 3.3), which go out only to a server that offers
    // SMTPUTF8, but no control, format or separator character; the domain is
    // in its ASCII form, a top-level A-label included (RFC 5890).
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(?:[A-Za-z0-9_.%+-]|[^\x00-\x7F\p{C}\p{Z}])+@[A-Za-z0-9_.-]+\.(?:[A-Za-z]{2,}|xn--[A-Za-z0-9-]+)\z)"));
    return pattern;
}

} // namespace

EmailAddress::EmailAddress(QObject* parent)
    : QObject(parent)
{
}

EmailAddress::EmailAddress(const QString& text, QObject* parent)
    : QObject(parent)
{
    init(text);
}

EmailAddress::EmailAddress(const EmailAddress& other)
    : QObject(other.parent())
    , m_user(other.m_user)
    , m_domain(other.m_domain)
{
}

EmailAddress::~EmailAddress() = default;

void EmailAddress::init(const QString& text)
{
    if (text.isEmpty())
        return;
    QString s = text;
    if (s.startsWith(QLatin1Char('<')))
        s.remove(0, 1);
    if (s.endsWith(QLatin1Char('>')))
        s.chop(1);
    const qsizetype at = s.indexOf(QLatin1Char('@'));
    if (!s.isEmpty() && at >= 0) {
        m_user = s.left(at);
        m_domain = s.mid(at + 1);
    } else {
        m_user = s;
    }
}

QString EmailAddress::toString(bool angleBrackets) const
{
    const QString address = m_user + QLatin1Char('@') + m_domain;
    return angleBrackets ? QLatin1Char('<') + address + QLatin1Char('>') : address;
}

bool EmailAddress::isEmailValid() const
{
    return emailPattern().match(email()).hasMatch();
}

bool EmailAddress::isEmailValid(const QString& text)
{
    return EmailAddress(text).isEmailValid();
}

QString EmailAddress::setEmail(const QString& text)
{
    const QString prefix = QStringLiteral("QString EmailAddress::setEmail(const QString&) -> ");
    if (!isEmailValid(text))
        fail(prefix, bundleText("MalFormedEmail").arg(text));
    const QString previous = email();
    init(text);
    return previous;
}
