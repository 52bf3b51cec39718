#include "EmailHelper.h"

void EmailHelper::purgeRecipientsMap(RecipientsMap& map)
{
    if (map.isEmpty())
        return;
    const QList<EmailRecipient::Recipient> roles = map.keys();
    for (EmailRecipient::Recipient role : roles) {
        QList<FullEmailAddress*>* list = map.take(role);
        if (!list)
            continue;
        qDeleteAll(*list);
        delete list;
    }
}

QStringList EmailHelper::recipientsOnlyToList(const RecipientsMap& map)
{
    QStringList recipients;
    for (EmailRecipient::Recipient role : {EmailRecipient::to, EmailRecipient::cc, EmailRecipient::bcc}) {
        const QList<FullEmailAddress*>* list = map.value(role);
        if (!list)
            continue;
        for (const FullEmailAddress* address : *list)
            recipients.append(address->email());
    }
    recipients.removeDuplicates();
    return recipients;
}
