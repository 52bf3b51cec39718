/*
 * Reads and rewrites the author fields of a message that is being re-sent. author finds the first
 * mailbox in From, and authorDomain and viaName build on it. rewriteHeader reads the stored From
 * and Reply-To through rawValue before it changes anything, because setting From replaces the old
 * value. It then adds those stored values back with appendRaw, so they keep their original bytes.
 * removeVerdicts works on its own and only deletes fields.
 */
#include "AuthorIdentity_p.h"

#include "EmailHelper.h"
#include "FromRewrite.h"
#include "FullEmailAddress.h"
#include "GObjectPtr.h"

namespace {

// Searches depth first and in list order: a group's members are checked before any later entry of
// the list. It returns null only when the list and every nested group hold no mailbox.
InternetAddressMailbox* firstMailbox(InternetAddressList* list)
{
    if (!list)
        return nullptr;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address))
            return INTERNET_ADDRESS_MAILBOX(address);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            if (InternetAddressMailbox* member =
                    firstMailbox(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address))))
                return member;
        }
    }
    return nullptr;
}

// The raw value (after the colon, line end included) of the first field of
// that name, or null.
QByteArray rawValue(GMimeObject* object, const char* name)
{
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0) {
            const char* raw = g_mime_header_get_raw_value(header);
            // A field that exists but has no raw value gives an empty but non-null array, so
            // callers can tell "present but empty" apart from "absent" (null).
            return raw ? QByteArray(raw) : QByteArray("");
        }
    }
    return {};
}

// Appends a field whose value is given as raw header text, as stored: GMime
// would parse and write again a value it is given.
void appendRaw(GMimeObject* object, const char* name, const QByteArray& raw)
{
    // The field is appended with an empty value, and then its raw text is set on the last header.
    // This relies on the append putting the new field at the end of the list.
    g_mime_object_append_header(object, name, "", nullptr);
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    GMimeHeader* added = g_mime_header_list_get_header_at(headers, g_mime_header_list_get_count(headers) - 1);
    g_mime_header_set_raw_value(added, raw.constData());
}

} // namespace

void AuthorIdentity::removeVerdicts(GMimeObject* object)
{
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    // The loop runs backwards so that removing the field at i does not move any field that has not
    // been checked yet.
    for (int i = g_mime_header_list_get_count(headers) - 1; i >= 0; --i) {
        const char* name = g_mime_header_get_name(g_mime_header_list_get_header_at(headers, i));
        if (g_ascii_strcasecmp(name, "Authentication-Results") == 0 || g_ascii_strncasecmp(name, "ARC-", 4) == 0)
            g_mime_header_list_remove_at(headers, i);
    }
}

InternetAddressMailbox* AuthorIdentity::author(GMimeMessage* message)
{
    return firstMailbox(g_mime_message_get_from(message));
}

QString AuthorIdentity::authorDomain(GMimeMessage* message)
{
    InternetAddressMailbox* mailbox = author(message);
    if (!mailbox)
        return {};
    const QString address = QString::fromUtf8(internet_address_mailbox_get_addr(mailbox));
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    return at < 0 ? QString() : FromRewrite::domainKey(address.mid(at + 1));
}

QString AuthorIdentity::viaName(GMimeMessage* message, const FullEmailAddress& resending)
{
    QString who;
    if (InternetAddressMailbox* mailbox = author(message)) {
        who = QString::fromUtf8(internet_address_get_name(INTERNET_ADDRESS(mailbox))).trimmed();
        // A name that is blank or only whitespace falls back to the bare address.
        if (who.isEmpty())
            who = QString::fromUtf8(internet_address_mailbox_get_addr(mailbox));
    }
    const QString by = resending.hasDisplayName() ? resending.displayName() : resending.email();
    // A name read from a stored message is text, never line structure.
    return EmailHelper::printable(who) + QStringLiteral(" via ") + by;
}

QByteArray AuthorIdentity::replyTo(GMimeMessage* message)
{
    const QByteArray stored = rawValue(GMIME_OBJECT(message), "Reply-To");
    // A Reply-To that holds only whitespace counts as absent, so the author's From is used
    // instead.
    if (!stored.isNull() && !stored.trimmed().isEmpty())
        return stored;
    const QByteArray from = rawValue(GMIME_OBJECT(message), "From");
    return !from.isNull() && !from.trimmed().isEmpty() ? from : QByteArray();
}

void AuthorIdentity::rewriteHeader(GMimeMessage* message, const FullEmailAddress& resending)
{
    GMimeObject* object = GMIME_OBJECT(message);
    // Everything is read before the rewrite: setting From below replaces the stored value that
    // storedFrom and replyValue keep.
    const bool hasAuthor = author(message) != nullptr;
    const QByteArray storedFrom = rawValue(object, "From");
    const QByteArray replyValue = replyTo(message);
    // Any stored Reply-To, even a blank one, counts here, so a second Reply-To is never appended
    // next to it.
    const bool hadReplyTo = !rawValue(object, "Reply-To").isNull();

    FullEmailAddress from(resending);
    // With no author, From keeps the resending mailbox's own display name.
    if (hasAuthor)
        from.setDisplayName(viaName(message, resending));
    const QByteArray value = EmailHelper::formatAddressList({&from});
    EmailHelper::removeNamedHeaders(object, "Sender");
    for (const char* name : {"DKIM-Signature", "X-Google-DKIM-Signature"})
        EmailHelper::removeNamedHeaders(object, name);
    // In the place of the first From, the others gone.
    g_mime_object_set_header(object, "From", value.constData(), nullptr);
    if (!storedFrom.isNull())
        appendRaw(object, "Original-From", storedFrom);
    // With no author, the old From named nobody, so it is not turned into a Reply-To.
    if (!hadReplyTo && hasAuthor && !replyValue.isNull())
        appendRaw(object, "Reply-To", replyValue);
}
