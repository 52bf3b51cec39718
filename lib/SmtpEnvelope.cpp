/*
 * Builds a message's envelope from its addressing: the sender address from the first sender, else
 * the first author, and the recipients as EmailHelper lists them.
 */
#include "SmtpEnvelope.h"

#include "EmailHelper.h"
#include "FullEmailAddress.h"

namespace {

const FullEmailAddress* firstOf(const RecipientsMap& map, EmailRecipient::Recipient role)
{
    // A role missing from the map gives a null list pointer, checked before any use.
    const QList<FullEmailAddress*>* list = map.value(role);
    return list && !list->isEmpty() ? list->first() : nullptr;
}

} // namespace

SmtpEnvelope SmtpEnvelope::of(const RecipientsMap& addressing)
{
    SmtpEnvelope envelope;
    // With neither role filled, the sender stays an empty string.
    if (const FullEmailAddress* sender = senderOf(addressing))
        envelope.sender = sender->email();
    envelope.recipients = EmailHelper::recipientsOnlyToList(addressing);
    return envelope;
}

const FullEmailAddress* SmtpEnvelope::senderOf(const RecipientsMap& addressing)
{
    const FullEmailAddress* sender = firstOf(addressing, EmailRecipient::sender);
    return sender ? sender : firstOf(addressing, EmailRecipient::from);
}
