#pragma once

// Internal to libtarnlink: neither installed nor exported.

#include <QByteArray>
#include <QString>

#include <gmime/gmime.h>

class FullEmailAddress;

// The author's fields of a message being re-sent: who wrote it, and the
// header that puts the resending mailbox in From while the author stays
// visible (the way mailing lists keep a message deliverable under DMARC,
// RFC 7960 section 4.1.3).
namespace AuthorIdentity {

// Removes the verdicts that the receiving hop wrote for itself:
// Authentication-Results (RFC 8601 section 5, a trace) and every ARC- field
// (RFC 8617), which no hop of the new road made.
void removeVerdicts(GMimeObject* object);

// The first mailbox of the message's From (groups entered), or null.
InternetAddressMailbox* author(GMimeMessage* message);

// The domain of the author's address as FromRewrite::domainKey gives it;
// empty without an author or with an address that has no domain.
QString authorDomain(GMimeMessage* message);

// The display name of a From that the resending mailbox writes for the
// author: "<author's name, else address> via <resending name, else
// address>".
QString viaName(GMimeMessage* message, const FullEmailAddress& resending);

// The value of Reply-To for a message from the resending mailbox: the
// stored Reply-To, else the author's From, as stored; null with neither.
QByteArray replyTo(GMimeMessage* message);

// Puts the resending mailbox in From with viaName as display name (RFC 2047
// encoded when not ASCII), keeps the stored From in Original-From (registered by RFC 5703) and, when the message has no
// Reply-To, in Reply-To; removes Sender, which names the author's side, and the DKIM signatures, which covered the old
// From. Without an author, From is the resending mailbox alone.
void rewriteHeader(GMimeMessage* message, const FullEmailAddress& resending);

} // namespace AuthorIdentity
