#pragma once

#include "EmailRecipient.h"
#include "FullEmailAddress.h"
#include "MessageNotice.h"
#include "RecipientsMap.h"
#include "tarnlink_export.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <gmime/gmime.h>

class SmtpConfig;

// The library's message handling: parsing and serialising, address lists,
// the resent block, badges in bodies, and delivery over an open SMTP session.
// Every function relies on the library start-up having initialised GMime and
// libcurl.
namespace EmailHelper {

// Messages: parsing and serialisation.

// The bytes with CRLF line ends, ending with CRLF. A lone CR stays.
TARNLINK_EXPORT QByteArray normalizeCrlf(QByteArray data);
// A new message owned by the caller (g_object_unref), or null when GMime
// builds none from the bytes. The message reads its parts in the bytes
// themselves, holding a shared reference to them (no copy): they are freed
// with the message, or with the caller's array, whichever goes last. Every
// header field of the message and its parts ends with a line end and holds
// no NUL (dropped, the rest of the field kept; a Content- field keeps what
// GMime read before the NUL, which shaped the parts), so that it is written
// back as one field; a field other than Content- fields loses its CR bytes
// outside CRLF pairs, as GMime reads it. Null too when a line opening with a
// multipart's delimiter holds a NUL (GMime would write it back as a
// delimiter), or when a header field of a signed, encrypted or attached part
// holds a NUL, or a multipart there has no boundary (such a part goes out as
// stored or not at all; its lone CR bytes are left for checkTransmittable).
TARNLINK_EXPORT GMimeMessage* parseMessage(const QByteArray& bytes);
// The same from a file; throws Exception when it cannot be opened.
TARNLINK_EXPORT GMimeMessage* parseMessage(const QString& path);
// The date-time at the offset of time; invalid for null.
TARNLINK_EXPORT QDateTime toQDateTime(GDateTime* time);
// The message's date; invalid when it has none or it cannot be read.
TARNLINK_EXPORT QDateTime emailTimestamp(GMimeMessage* message);
// The decoded subject; null when the message has none.
TARNLINK_EXPORT QString emailSubject(GMimeMessage* message);
// Removes every header field of that name.
TARNLINK_EXPORT void removeNamedHeaders(GMimeObject* object, const char* name);
// The raw CRLF message without its Bcc header fields (folded lines included).
TARNLINK_EXPORT QByteArray stripBcc(const QByteArray& data);
// The whole message with CRLF line ends, header lines over 998 octets folded
// where they hold white space; with hideBcc, without the Resent-Bcc and Bcc
// fields of its own header (the message object keeps them, and an attached
// message keeps its own).
TARNLINK_EXPORT QByteArray serialize(GMimeMessage* message, bool hideBcc);
// The same written into buffer, whose earlier content is dropped (its
// allocation serves again): the bytes are a window on buffer, valid until it
// changes. Nothing is copied beyond what GMime writes.
TARNLINK_EXPORT QByteArrayView serialize(GMimeMessage* message, bool hideBcc, GByteArray* buffer);
// Throws Exception when serialised bytes cannot be transmitted as they are: a
// CR or LF outside a CRLF pair, a NUL byte, or a Bcc or Resent-Bcc field in
// the top header. After the rewrite, only what goes out as stored (a signed,
// encrypted or attached part, a multipart's delimiter lines, preamble or
// epilogue) or a Content- field can still hold such bytes.
TARNLINK_EXPORT void checkTransmittable(const QByteArray& bytes);
// Throws Exception when the server of the session, opened if need be, does
// not offer 8BITMIME (RFC 6152): for bytes that hold 8-bit data which no
// encoding may carry. A failed session throws SmtpFailure.
TARNLINK_EXPORT void checkEightBitOffered(SmtpConfig& config);
// The header field (name, colon, value and line ends) with every line longer
// than 998 octets folded before white space (RFC 5322 sections 2.1.1 and
// 2.2.3); a line without white space to fold at stays as it is.
TARNLINK_EXPORT QByteArray foldLongHeaderLines(const QByteArray& field);
// The text with every control character (C0, DEL and C1) made a blank: what
// a badge or a trace shows of a message is text, never line structure.
TARNLINK_EXPORT QString printable(QString text);

// The resent block (RFC 5322 section 3.6.6).

// Prepends Resent-Date, -From, -Sender, -To, -Cc, -Bcc and -Message-ID built
// from the configured addressing, and removes Return-Path, Delivered-To,
// X-Original-To, Authentication-Results and the ARC- fields. False, with errorText set and the message unchanged, when
// several authors are configured without a sender.
TARNLINK_EXPORT bool addResentBlock(GMimeMessage* message, const RecipientsMap& addressing, const QString& domain,
                                    QString& errorText);

// Address lists.

// The mailboxes of an address list written by hand (RFC 5322 section 3.4):
// display names quoted or not, commas inside quotes, comments; a semicolon
// separates like a comma. A domain that is not ASCII is kept as its
// A-labels (IDNA 2008); a local part that is not ASCII is kept as it is, for
// a server that offers SMTPUTF8. A new list owned by the caller, empty when
// the text holds no address. Throws Exception naming the first entry that
// cannot be used: a group, a text that is no address, a domain without an
// A-label form, a quoted local part, a display name holding a double quote
// or a backslash.
TARNLINK_EXPORT QList<FullEmailAddress*>* parseAddressList(const QString& text);

// The message's addresses of one role, groups flattened: a new list owned by
// the caller, or null for unknown and for a field without addresses.
TARNLINK_EXPORT QList<FullEmailAddress*>* mailboxesFrom(EmailRecipient::Recipient role, GMimeMessage* message);
// Appends the mailboxes of list (groups flattened) to *target, creating it
// when null; an empty or absent list is reported in errors.
TARNLINK_EXPORT void mailboxesToFullEmails(InternetAddressList* list, QList<FullEmailAddress*>** target,
                                           QString& errors);
// Deletes every list and address of the map and empties it.
TARNLINK_EXPORT void purgeRecipientsMap(RecipientsMap& map);
// The envelope recipients: the addresses of to, cc and bcc, in that order,
// without exact duplicates.
TARNLINK_EXPORT QStringList recipientsOnlyToList(const RecipientsMap& map);
// Removes from list the addresses that ref holds (trimmed, case-insensitive);
// the removed objects are not deleted.
TARNLINK_EXPORT void deDuplicateEmailsList(const QList<FullEmailAddress*>* ref, QList<FullEmailAddress*>* list);
// The list without its invalid addresses; the removed objects are not deleted.
TARNLINK_EXPORT QList<FullEmailAddress*> filtersIllegalEmails(QList<FullEmailAddress*> list);
// An address-list header value, non-ASCII names RFC 2047 encoded.
TARNLINK_EXPORT QByteArray formatAddressList(const QList<FullEmailAddress*>& list);
// The addresses as display text wrapped at width, continuation lines indented
// by indent; in HTML, as mailto links with the given style.
TARNLINK_EXPORT QString buildEmailsLinks(QList<FullEmailAddress*>& list, int width, int indent, bool html,
                                         QString style);

// Badges in bodies.

// Prepends the text badge to every text/plain part and the HTML badge to
// every text/html part that is not an attachment, outside signed or
// encrypted parts and attached messages; drops the DKIM and ARC fields once
// a part changed. A rewritten part gets the transfer encoding that keeps it
// 7-bit with lines within 998 octets and without a line that an enclosing
// boundary delimits. A text part whose bytes do not decode in its charset is
// left as it is, with a notice. An untouched part whose raw content would
// not survive CRLF conversion is re-encoded in base64; part header lines are
// folded; a message given MIME fields gets MIME-Version. Returns the number
// of parts changed. The notices (a signed part met, a part left as it is)
// are appended to notices; without it, they go to the logging category
// "tarnlink.rewrite".
TARNLINK_EXPORT int prependBodies(GMimeMessage* message, QString text, const QString& html);
TARNLINK_EXPORT int prependBodies(GMimeMessage* message, QString text, const QString& html,
                                  QList<MessageNotice>& notices);
TARNLINK_EXPORT QString prependText(const QString& body, const QString& text);
// The text of a text part, its transfer encoding and charset undone, read in
// full (a NUL is text too); false when its bytes are not valid in its charset
// or the charset is unknown. Without a charset the text must be UTF-8.
TARNLINK_EXPORT bool readText(GMimeTextPart* part, QString& text);
TARNLINK_EXPORT QString prependHtml(const QString& body, const QString& html);
// A badge template of the resources; throws Exception when it is missing.
TARNLINK_EXPORT QString loadBadgeToEmbed(const QString& name);

// Delivery over the open session of config.

TARNLINK_EXPORT void sendSmtp(SmtpConfig& config, const QByteArray& eml, const QString& sender,
                              const QStringList& recipients);
// Envelope from the map: recipients of to, cc and bcc; sender from sender, else from.
TARNLINK_EXPORT void sendSmtp(SmtpConfig& config, const QByteArray& bytes, const RecipientsMap& map);
// The file's bytes as stored, with the envelope of the map.
TARNLINK_EXPORT void sendSmtp(SmtpConfig& config, const QString& path, const RecipientsMap& map);

} // namespace EmailHelper
