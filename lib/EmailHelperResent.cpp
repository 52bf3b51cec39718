#include "EmailHelper.h"

#include "GObjectPtr.h"
#include "TarnlinkUtil_p.h"

using TarnlinkUtil::bundleText;

namespace {

struct Field {
    const char* name;
    QByteArray value;
};

bool hasAddresses(const QList<FullEmailAddress*>* list)
{
    return list && !list->isEmpty();
}

} // namespace

bool EmailHelper::addResentBlock(GMimeMessage* message, const RecipientsMap& addressing, const QString& domain,
                                 QString& errorText)
{
    const QList<FullEmailAddress*>* senders = addressing.value(EmailRecipient::sender);
    const QList<FullEmailAddress*>* authors = addressing.value(EmailRecipient::from);
    const QList<FullEmailAddress*>* to = addressing.value(EmailRecipient::to);
    const QList<FullEmailAddress*>* cc = addressing.value(EmailRecipient::cc);
    const QList<FullEmailAddress*>* bcc = addressing.value(EmailRecipient::bcc);
    FullEmailAddress* sender = hasAddresses(senders) ? senders->first() : nullptr;

    // RFC 5322 sections 3.6.2 and 3.6.6: several authors need a sender.
    if (authors && authors->size() > 1 && !addressing.contains(EmailRecipient::sender)) {
        errorText = bundleText("MandatoryResentSender");
        return false;
    }

    const GDateTimePtr now(g_date_time_new_now_local());
    const GCharPtr date(g_mime_utils_header_format_date(now.get()));
    const GCharPtr messageId(g_mime_utils_generate_message_id(domain.toUtf8().constData()));

    QList<Field> block;
    block.append({"Resent-Date", QByteArray(date.get())});
    if (authors) {
        block.append({"Resent-From", formatAddressList(*authors)});
        if (sender) {
            const bool senderIsTheAuthor = authors->size() == 1
                && QString::compare(authors->first()->email(), sender->email(), Qt::CaseInsensitive) == 0;
            if (!senderIsTheAuthor)
                block.append({"Resent-Sender", formatAddressList({sender})});
        }
    }
    if (hasAddresses(to))
        block.append({"Resent-To", formatAddressList(*to)});
    if (hasAddresses(cc))
        block.append({"Resent-Cc", formatAddressList(*cc)});
    if (hasAddresses(bcc))
        block.append({"Resent-Bcc", formatAddressList(*bcc)});
    block.append({"Resent-Message-ID", '<' + QByteArray(messageId.get()) + '>'});

    // Prepending from the last field keeps the block in order above every
    // field the message had, an earlier Resent- block included.
    for (auto field = block.crbegin(); field != block.crend(); ++field)
        g_mime_object_prepend_header(GMIME_OBJECT(message), field->name, field->value.constData(), nullptr);

    removeNamedHeaders(GMIME_OBJECT(message), "Return-Path");
    removeNamedHeaders(GMIME_OBJECT(message), "Delivered-To");
    removeNamedHeaders(GMIME_OBJECT(message), "X-Original-To");
    return true;
}
