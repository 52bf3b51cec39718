#pragma once

#include "GObjectPtr.h"
#include "RecipientsMap.h"
#include "tarnlink_export.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <gmime/gmime.h>

// The resent block (RFC 5322 section 3.6.6) of a configured addressing,
// prepared once for the messages of a delivery: its address fields are
// formatted as GMime writes them, and the local time zone of its date is
// read, once. EmailHelper::addResentBlock prepares one for each message.
class TARNLINK_EXPORT ResentBlock
{
public:
    // A block that adds nothing, with errorText set, when several authors
    // are configured without a sender (RFC 5322 sections 3.6.2 and 3.6.6).
    ResentBlock(const RecipientsMap& addressing, const QString& domain);

    bool isValid() const { return m_errorText.isEmpty(); }
    QString errorText() const { return m_errorText; }

    // Prepends Resent-Date, -From, -Sender, -To, -Cc, -Bcc and -Message-ID,
    // the date and the identifier (in the domain) new for each message, and
    // removes Return-Path, Delivered-To and X-Original-To, and the verdicts
    // of the hop that received it: Authentication-Results (RFC 8601 section
    // 5) and the ARC- fields. Does nothing when the block is not valid.
    void addTo(GMimeMessage* message) const;

private:
    struct Field {
        const char* name;
        QByteArray rawValue;
    };

    QString m_errorText;
    QByteArray m_domain;
    GTimeZonePtr m_zone;
    // The address fields, in their order.
    QList<Field> m_fields;
};
