#include "BadgeRenderer.h"

#include "EmailHelper.h"
#include "TarnlinkUtil_p.h"

#include <TimestampHelper.h>

using TarnlinkUtil::bundleText;

namespace {

// The roles a badge shows, in the order of its placeholders.
constexpr EmailRecipient::Recipient BadgeRoles[] = {EmailRecipient::sender, EmailRecipient::from,
                                                    EmailRecipient::replyto, EmailRecipient::to, EmailRecipient::cc};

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
    for (EmailRecipient::Recipient role : BadgeRoles) {
        if (QList<FullEmailAddress*>* list = EmailHelper::mailboxesFrom(role, message))
            initial.insert(role, list);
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
