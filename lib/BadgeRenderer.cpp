#include "BadgeRenderer.h"

#include "EmailHelper.h"
#include "GObjectPtr.h"
#include "RawAddresses_p.h"
#include "TarnlinkUtil_p.h"

#include <TimestampHelper.h>

#include <algorithm>
#include <iterator>

using TarnlinkUtil::bundleText;

namespace {

// The roles a badge shows, in the order of its placeholders.
constexpr EmailRecipient::Recipient BadgeRoles[] = {EmailRecipient::sender, EmailRecipient::from,
                                                    EmailRecipient::replyto, EmailRecipient::to, EmailRecipient::cc};

// The header field of each role, as BadgeRoles orders them.
constexpr const char* BadgeFields[] = {"Sender", "From", "Reply-To", "To", "Cc"};

// The raw mailboxes of every field of that name in the message's header.
QList<QByteArray> storedMailboxes(GMimeMessage* message, const char* name)
{
    QList<QByteArray> found;
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* raw = g_mime_header_get_raw_value(header);
        if (!raw || g_ascii_strcasecmp(g_mime_header_get_name(header), name) != 0)
            continue;
        const GCharPtr unfolded(g_mime_utils_header_unfold(raw));
        found.append(RawAddresses::mailboxes(QByteArrayView(unfolded.get())));
    }
    return found;
}

// One stored mailbox as the badge shows it: as GMime reads it when it reads
// one address there whose domain is a valid one; as stored otherwise (bytes
// that are not UTF-8 shown escaped), so that no address is lost or shown
// as control characters.
FullEmailAddress* shownMailbox(const QByteArray& mailbox)
{
    const GObjectPtr<InternetAddressList> read(internet_address_list_parse(nullptr, mailbox.constData()));
    if (read && internet_address_list_length(read.get()) == 1
        && RawAddresses::validALabels(RawAddresses::address(mailbox))) {
        InternetAddress* address = internet_address_list_get_address(read.get(), 0);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            QList<FullEmailAddress*>* list = nullptr;
            QString errors;
            EmailHelper::mailboxesToFullEmails(read.get(), &list, errors);
            if (list && list->size() == 1) {
                FullEmailAddress* shown = list->takeFirst();
                delete list;
                return shown;
            }
            if (list)
                qDeleteAll(*list);
            delete list;
        }
    }
    auto* shown = new FullEmailAddress;
    shown->setDisplayName(RawAddresses::shown(RawAddresses::displayName(mailbox)));
    // Unchecked: the badge shows what was stored, valid or not.
    shown->EmailAddress::init(RawAddresses::shown(RawAddresses::address(mailbox)));
    return shown;
}

// The addresses of a role as the badge shows them: GMime's reading, unless
// it dropped an address (it drops one it cannot read, without a word) or
// decoded an A-label that is not valid (RFC 5891 section 5.4): then each
// stored mailbox on its own.
QList<FullEmailAddress*>* shownMailboxes(GMimeMessage* message, EmailRecipient::Recipient role, const char* field)
{
    QList<FullEmailAddress*>* list = EmailHelper::mailboxesFrom(role, message);
    const QList<QByteArray> stored = storedMailboxes(message, field);
    const bool dropped = (list ? list->size() : 0) != stored.size();
    const bool aLabel = std::any_of(stored.cbegin(), stored.cend(), [](const QByteArray& mailbox) {
        return mailbox.toLower().contains("xn--") && !RawAddresses::validALabels(RawAddresses::address(mailbox));
    });
    if (!dropped && !aLabel)
        return list;
    if (list)
        qDeleteAll(*list);
    delete list;
    list = new QList<FullEmailAddress*>;
    for (const QByteArray& mailbox : stored)
        list->append(shownMailbox(mailbox));
    return list;
}

} // namespace

BadgeRenderer::BadgeRenderer(const QLocale& locale)
    : m_locale(locale)
    , m_textTemplate(EmailHelper::loadBadgeToEmbed(QStringLiteral("badge.txt")))
    , m_htmlTemplate(EmailHelper::loadBadgeToEmbed(QStringLiteral("badge.html")))
{
}

BadgeRenderer::Badges BadgeRenderer::render(GMimeMessage* message) const
{
    RecipientsMap initial;
    const RecipientsMapGuard release(initial);
    for (size_t i = 0; i < std::size(BadgeRoles); ++i) {
        if (QList<FullEmailAddress*>* list = shownMailboxes(message, BadgeRoles[i], BadgeFields[i]))
            initial.insert(BadgeRoles[i], list);
    }
    const QDateTime sentAt = EmailHelper::emailTimestamp(message);
    return {text(initial, sentAt), html(initial, sentAt)};
}

QString BadgeRenderer::text(const RecipientsMap& addressing, const QDateTime& sentAt) const
{
    return fill(m_textTemplate, addressing, sentAt, 34, false, QString());
}

QString BadgeRenderer::html(const RecipientsMap& addressing, const QDateTime& sentAt) const
{
    return fill(m_htmlTemplate, addressing, sentAt, 0, true, QStringLiteral("color: green;text-decoration:none;"));
}

QString BadgeRenderer::fill(const QString& badge, const RecipientsMap& addressing, const QDateTime& sentAt, int indent,
                            bool html, const QString& style) const
{
    QStringList values;
    for (EmailRecipient::Recipient role : BadgeRoles) {
        QList<FullEmailAddress*>* list = addressing.value(role);
        values.append(list && !list->isEmpty() ? EmailHelper::buildEmailsLinks(*list, 120, indent, html, style)
                                               : bundleText("None"));
    }
    values.append(TimestampHelper::timestampShortLong(sentAt, m_locale));
    // One pass: a "%" sequence inside an address is never replaced in turn.
    return badge.arg(values.at(0), values.at(1), values.at(2), values.at(3), values.at(4), values.at(5));
}
