#pragma once

#include "EmailRecipient.h"
#include "tarnlink_export.h"

#include <QList>
#include <QMap>

class FullEmailAddress;

// A message's addressing by role. The lists and the addresses in them are heap
// objects owned by exactly one holder of the map (copies only borrow them);
// the owner releases them with EmailHelper::purgeRecipientsMap, or by a
// RecipientsMapGuard. A present role never maps to a null list.
using RecipientsMap = QMap<EmailRecipient::Recipient, QList<FullEmailAddress*>*>;

// Releases every list and address of a map, as EmailHelper::purgeRecipientsMap
// does, when the scope that owns them is left, whatever way.
class TARNLINK_EXPORT RecipientsMapGuard
{
public:
    explicit RecipientsMapGuard(RecipientsMap& map)
        : m_map(map)
    {
    }
    ~RecipientsMapGuard();
    RecipientsMapGuard(const RecipientsMapGuard&) = delete;
    RecipientsMapGuard& operator=(const RecipientsMapGuard&) = delete;

private:
    RecipientsMap& m_map;
};
