#pragma once

#include "tarnlink_export.h"

#include <QObject>

// Roles an address plays in a message or in the configured resent addressing.
// The order of the values is the iteration order of a RecipientsMap.
namespace EmailRecipient {
Q_NAMESPACE_EXPORT(TARNLINK_EXPORT)

enum Recipient {
    unknown = 0,
    sender = 1,
    from = 2,
    replyto = 3,
    to = 4,
    cc = 5,
    bcc = 6,
};
Q_ENUM_NS(Recipient)
} // namespace EmailRecipient
