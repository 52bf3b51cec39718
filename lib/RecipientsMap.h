#pragma once

#include "EmailRecipient.h"

#include <QList>
#include <QMap>

class FullEmailAddress;

// A message's addressing by role. The lists and the addresses in them are heap
// objects owned by exactly one holder of the map (copies only borrow them);
// the owner releases them with EmailHelper::purgeRecipientsMap. A present role
// never maps to a null list.
using RecipientsMap = QMap<EmailRecipient::Recipient, QList<FullEmailAddress*>*>;
using EmailAddressing = RecipientsMap;
