/*
 * Builds a resent block in two stages. The constructor checks the configured addressing and has
 * GMime format each address field once, keeping only the raw values. addTo() then prepends those
 * values to each message with a fresh date and Message-ID, and strips the fields left by the
 * receiving hop. The addressing's lists are read only in the constructor.
 */
#include "ResentBlock.h"

#include "AuthorIdentity_p.h"
#include "EmailHelper.h"
#include "TarnlinkUtil_p.h"

using TarnlinkUtil::bundleText;

namespace {

bool hasAddresses(const QList<FullEmailAddress*>* list)
{
    return list && !list->isEmpty();
}

} // namespace

ResentBlock::ResentBlock(const RecipientsMap& addressing, const QString& domain)
    : m_domain(domain.toUtf8())
{
    // value() gives null for an absent role; only the first sender is used.
    const QList<FullEmailAddress*>* senders = addressing.value(EmailRecipient::sender);
    const QList<FullEmailAddress*>* authors = addressing.value(EmailRecipient::from);
    const QList<FullEmailAddress*>* to = addressing.value(EmailRecipient::to);
    const QList<FullEmailAddress*>* cc = addressing.value(EmailRecipient::cc);
    const QList<FullEmailAddress*>* bcc = addressing.value(EmailRecipient::bcc);
    FullEmailAddress* sender = hasAddresses(senders) ? senders->first() : nullptr;

    if (authors && authors->size() > 1 && !addressing.contains(EmailRecipient::sender)) {
        m_errorText = bundleText("MandatoryResentSender");
        return;
    }
    m_zone.reset(g_time_zone_new_local());

    QList<QPair<const char*, QByteArray>> values;
    // Without authors no Resent-Sender is written, even when a sender is set.
    if (authors) {
        values.append({"Resent-From", EmailHelper::formatAddressList(*authors)});
        if (sender) {
            // The sender is left out when it is the single author, compared by address in any
            // case: From a@x with Sender A@X writes only Resent-From.
            const bool senderIsTheAuthor = authors->size() == 1
                && QString::compare(authors->first()->email(), sender->email(), Qt::CaseInsensitive) == 0;
            if (!senderIsTheAuthor)
                values.append({"Resent-Sender", EmailHelper::formatAddressList({sender})});
        }
    }
    if (hasAddresses(to))
        values.append({"Resent-To", EmailHelper::formatAddressList(*to)});
    if (hasAddresses(cc))
        values.append({"Resent-Cc", EmailHelper::formatAddressList(*cc)});
    if (hasAddresses(bcc))
        values.append({"Resent-Bcc", EmailHelper::formatAddressList(*bcc)});

    // GMime parses an address field that it is given and writes it again:
    // done here once, its result is handed to every message as it is.
    const GObjectPtr<GMimeHeaderList> formatted(g_mime_header_list_new(nullptr));
    // name is a string literal, so the pointer kept in Field stays valid; the raw value is copied
    // before the header list is released.
    for (const auto& [name, value] : values) {
        g_mime_header_list_append(formatted.get(), name, value.constData(), nullptr);
        m_fields.append(
            {name, QByteArray(g_mime_header_get_raw_value(g_mime_header_list_get_header(formatted.get(), name)))});
    }
}

void ResentBlock::addTo(GMimeMessage* message) const
{
    if (!isValid())
        return;
    GMimeObject* object = GMIME_OBJECT(message);
    const GDateTimePtr now(g_date_time_new_now(m_zone.get()));
    const GCharPtr date(g_mime_utils_header_format_date(now.get()));
    const GCharPtr messageId(g_mime_utils_generate_message_id(m_domain.constData()));

    // Prepending from the last field keeps the block in order above every
    // field the message had, an earlier Resent- block included.
    g_mime_object_prepend_header(object, "Resent-Message-ID", ('<' + QByteArray(messageId.get()) + '>').constData(),
                                 nullptr);
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    for (auto field = m_fields.crbegin(); field != m_fields.crend(); ++field) {
        // The header is prepended empty, then given the stored raw value at index 0, so GMime
        // writes the preformatted text without parsing it again.
        g_mime_object_prepend_header(object, field->name, "", nullptr);
        g_mime_header_set_raw_value(g_mime_header_list_get_header_at(headers, 0), field->rawValue.constData());
    }
    // Date goes last, so the block reads Date, From, Sender, To, Cc, Bcc and Message-ID from the
    // top.
    g_mime_object_prepend_header(object, "Resent-Date", date.get(), nullptr);

    EmailHelper::removeNamedHeaders(object, "Return-Path");
    EmailHelper::removeNamedHeaders(object, "Delivered-To");
    EmailHelper::removeNamedHeaders(object, "X-Original-To");
    AuthorIdentity::removeVerdicts(object);
}
