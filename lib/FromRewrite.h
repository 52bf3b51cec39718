#pragma once

#include "tarnlink_export.h"

#include <QString>
#include <QStringList>

#include <memory>

class DmarcLookup;

// When and how a re-sent message carries the resending mailbox in From
// instead of its author: relays that let a login send only as itself refuse
// any other From, and receivers that enforce the author domain's DMARC policy
// (RFC 7489) refuse a From that the new road does not authenticate. The
// author stays visible in the display name, in Reply-To and Original-From, and
// in the badge, as mailing lists do.
struct TARNLINK_EXPORT FromRewrite {
    enum class Mode {
        Never,   // From stays the author's
        Always,  // every message
        Foreign, // when the author's domain is not one of ownDomains
        Dmarc,   // when the author's domain publishes p=quarantine or p=reject
    };
    enum class Style {
        Header, // the author's fields rewritten in the re-sent message
        Wrap,   // a new message that attaches the stored one as message/rfc822
    };

    Mode mode = Mode::Never;
    Style style = Style::Header;
    // The domains whose authors keep their From under Foreign, in the form
    // of domainKey.
    QStringList ownDomains;
    // The lookup of Dmarc, shared by the sessions that use this setting.
    std::shared_ptr<DmarcLookup> dmarc;

    // The words of the configuration: false for any other.
    static bool modeFromWord(const QString& word, Mode& mode);
    static bool styleFromWord(const QString& word, Style& style);
    static QString word(Mode mode);
    static QString word(Style style);

    // A domain as domains are compared: lower case, its labels as A-labels
    // (RFC 5890); empty when it is not a domain name.
    static QString domainKey(const QString& domain);
};
