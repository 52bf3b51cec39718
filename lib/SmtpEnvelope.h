#pragma once

#include "RecipientsMap.h"
#include "tarnlink_export.h"

#include <QString>
#include <QStringList>

class FullEmailAddress;

// The envelope of a message (RFC 5321 section 3.3): the address given in
// MAIL FROM and those given in RCPT TO, bare, without angle brackets. A
// configuration's envelope is the same for every message it re-sends: made
// once, from its addressing.
struct TARNLINK_EXPORT SmtpEnvelope {
    QString sender;
    QStringList recipients;

    // The envelope of an addressing: the recipients of to, cc and bcc, in
    // that order, without exact duplicates; the sender the first sender
    // address, else the first author address. Either may be empty.
    static SmtpEnvelope of(const RecipientsMap& addressing);
    // The address that an addressing's messages are sent by: the first of
    // sender, else the first of from (an empty list counts as absent); null
    // when neither has one.
    static const FullEmailAddress* senderOf(const RecipientsMap& addressing);
};
