/*
 * Builds a ResentBlock from the addressing and domain and adds it to the message; an invalid block
 * adds nothing and returns false with its error text.
 */
#include "EmailHelper.h"

#include "ResentBlock.h"

bool EmailHelper::addResentBlock(GMimeMessage* message, const RecipientsMap& addressing, const QString& domain,
                                 QString& errorText)
{
    const ResentBlock block(addressing, domain);
    if (!block.isValid()) {
        errorText = block.errorText();
        return false;
    }
    block.addTo(message);
    return true;
}
