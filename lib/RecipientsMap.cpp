#include "RecipientsMap.h"

#include "EmailHelper.h"

// Defined here rather than in the header: EmailHelper.h includes this one.
RecipientsMapGuard::~RecipientsMapGuard()
{
    EmailHelper::purgeRecipientsMap(m_map);
}
