/*
 * Builds a new message that carries a stored message unchanged as a message/rfc822 part next to a
 * badge part. attachable makes line ends CRLF and drops the top-level fields that
 * HeaderFields::isBlindCopyField picks. build then writes the new header from the addressing map
 * and the parsed message, and picks a boundary that neither part contains. It joins the badge
 * multipart/alternative written by GMime with the attached bytes. eightBit is set when any
 * attached byte is 0x80 or above, and it picks the attached part's transfer encoding.
 */
#include "MessageWrap_p.h"

#include "AuthorIdentity_p.h"
#include "EmailHelper.h"
#include "GObjectPtr.h"
#include "HeaderFields_p.h"

#include <QRandomGenerator>

#include <algorithm>

namespace {

// Space or tab, the only characters that make a line continue the field above it.
bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The raw value of a field of the stored header, or null.
QByteArray storedValue(GMimeMessage* message, const char* name)
{
    // The first field whose name matches, ignoring case, wins. A field that is present with no raw
    // value gives an empty but non-null array, so callers can tell it apart from an absent field.
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0) {
            const char* value = g_mime_header_get_raw_value(header);
            return value ? QByteArray(value) : QByteArray("");
        }
    }
    return {};
}

// A header field of the new message, its value one line or folded.
void appendField(QByteArray& out, const char* name, QByteArray value)
{
    // A space follows the colon unless the value already starts blank. Trailing line ends are
    // dropped so that the field ends with exactly one CRLF.
    if (!value.startsWith(' ') && !value.startsWith('\t'))
        value.prepend(' ');
    while (value.endsWith('\n') || value.endsWith('\r'))
        value.chop(1);
    // A value folded in a stored message of LF lines.
    value.replace("\r\n", "\n");
    // Going through LF first keeps CRs from doubling: "a\r\n b\n c" becomes "a\n b\n c", then
    // "a\r\n b\r\n c".
    value.replace('\n', "\r\n");
    out += EmailHelper::foldLongHeaderLines(QByteArray(name) + ':' + value + "\r\n");
}

QByteArray addressField(const RecipientsMap& addressing, EmailRecipient::Recipient role)
{
    // Empty when the role is absent or lists no addresses.
    const QList<FullEmailAddress*>* list = addressing.value(role);
    return list && !list->isEmpty() ? EmailHelper::formatAddressList(*list) : QByteArray();
}

// The badges as one multipart/alternative part, written by GMime, 7-bit.
QByteArray badgePart(const BadgeRenderer::Badges& badges)
{
    const GObjectPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
    const QList<QPair<const char*, QString>> texts{{"plain", badges.text}, {"html", badges.html}};
    for (const auto& [subtype, text] : texts) {
        const GObjectPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype(subtype));
        g_mime_text_part_set_text(part.get(), text.toUtf8().constData());
        // Under the 7-bit constraint the text part gets an encoding that needs no 8BITMIME server.
        g_mime_part_set_content_encoding(
            GMIME_PART(part.get()),
            g_mime_part_get_best_content_encoding(GMIME_PART(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT));
        g_mime_multipart_add(alternative.get(), GMIME_OBJECT(part.get()));
    }
    const GMimeFormatOptionsPtr options(g_mime_format_options_new());
    // DOS newlines make the badge part's lines match the CRLF lines of the rest of the message.
    g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
    const GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(alternative.get()), options.get(), stream.get());
    GByteArray* written = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    QByteArray bytes(reinterpret_cast<const char*>(written->data), qsizetype(written->len));
    // The part's last line must be ended here, because the CRLF that build puts before the next
    // delimiter belongs to that delimiter.
    if (!bytes.endsWith("\r\n"))
        bytes += "\r\n";
    return bytes;
}

} // namespace

QByteArray MessageWrap::attachable(const QByteArray& stored)
{
    const QByteArray bytes = EmailHelper::normalizeCrlf(stored);
    qsizetype headerEnd = 0;
    // A message that opens with an empty line has no header block: headerEnd stays 0 and nothing
    // is filtered.
    if (!bytes.startsWith("\r\n")) {
        const qsizetype blank = bytes.indexOf("\r\n\r\n");
        // headerEnd falls just past the last field's CRLF, so the empty line goes out with the
        // body. For "A: 1\r\n\r\nbody", blank is 4 and headerEnd is 6. With no empty line, the
        // whole text is read as header.
        headerEnd = blank < 0 ? bytes.size() : blank + 2;
    }
    QByteArray kept;
    kept.reserve(bytes.size());
    bool skipping = false;
    for (qsizetype lineStart = 0; lineStart < headerEnd;) {
        const qsizetype crlf = bytes.indexOf("\r\n", lineStart);
        // A last line with no CRLF, or one whose CRLF lies past headerEnd, runs to headerEnd.
        const qsizetype lineEnd = crlf < 0 || crlf + 2 > headerEnd ? headerEnd : crlf + 2;
        // A folded line belongs to the field above it (RFC 5322 section 2.2.3).
        if (!isBlank(bytes.at(lineStart)))
            skipping = HeaderFields::isBlindCopyField(bytes.constData() + lineStart, lineEnd - lineStart);
        // skipping carries over continuation lines, so a dropped field's folded lines go with it.
        // It starts false, so a leading continuation line is kept.
        if (!skipping)
            kept.append(bytes.constData() + lineStart, lineEnd - lineStart);
        lineStart = lineEnd;
    }
    // The body, with the empty line before it, is copied unchanged.
    kept.append(bytes.constData() + headerEnd, bytes.size() - headerEnd);
    return kept;
}

MessageWrap::Wrapped MessageWrap::build(const QByteArray& stored, GMimeMessage* message,
                                        const RecipientsMap& addressing, const QByteArray& domain,
                                        const BadgeRenderer::Badges& badges)
{
    Wrapped wrapped;
    const QByteArray original = attachable(stored);
    // The test runs over the filtered bytes, the same bytes that are attached.
    wrapped.eightBit = std::any_of(original.cbegin(), original.cend(), [](char c) { return uchar(c) >= 0x80; });
    const QByteArray alternative = badgePart(badges);

    // RFC 2046 section 5.1.1: a boundary that no line of the parts holds.
    QByteArray boundary;
    // The boundary is drawn again until it appears nowhere in either part, a stricter test than
    // per line. It is a random 64-bit number written in base 36.
    do {
        boundary = "=-quillpost-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
    } while (original.contains(boundary) || alternative.contains(boundary));

    QByteArray& out = wrapped.bytes;
    out.reserve(original.size() + alternative.size() + 2048);
    QByteArray from = addressField(addressing, EmailRecipient::from);
    const QList<FullEmailAddress*>* froms = addressing.value(EmailRecipient::from);
    const QByteArray sender = addressField(addressing, EmailRecipient::sender);
    // With no configured authors, the sender stands in as From.
    if (from.isEmpty())
        from = sender;
    appendField(out, "From", from);
    // RFC 5322 section 3.6.2: several authors name the one who sent it.
    if (froms && froms->size() > 1 && !sender.isEmpty()) {
        // Only the first sender is named. sender being non-empty proves that the list exists and
        // has an element.
        const QList<FullEmailAddress*> first{addressing.value(EmailRecipient::sender)->first()};
        appendField(out, "Sender", EmailHelper::formatAddressList(first));
    }
    const QByteArray to = addressField(addressing, EmailRecipient::to);
    if (!to.isEmpty())
        appendField(out, "To", to);
    const QByteArray cc = addressField(addressing, EmailRecipient::cc);
    if (!cc.isEmpty())
        appendField(out, "Cc", cc);
    // The raw value is copied, so encoded words and folding stay as stored.
    const QByteArray subject = storedValue(message, "Subject");
    if (!subject.isNull())
        appendField(out, "Subject", subject);
    const QByteArray replyTo = AuthorIdentity::replyTo(message);
    if (!replyTo.isNull())
        appendField(out, "Reply-To", replyTo);
    const GDateTimePtr now(g_date_time_new_now_local());
    const GCharPtr date(g_mime_utils_header_format_date(now.get()));
    appendField(out, "Date", date.get());
    // The generated id comes without angle brackets, so they are added.
    const GCharPtr id(g_mime_utils_generate_message_id(domain.constData()));
    appendField(out, "Message-ID", '<' + QByteArray(id.get()) + '>');
    appendField(out, "MIME-Version", "1.0");
    appendField(out, "Content-Type", "multipart/mixed; boundary=\"" + boundary + '"');
    out += "\r\n";

    // The first delimiter directly follows the header's empty line, so the multipart has no
    // preamble.
    out += "--" + boundary + "\r\n";
    out += alternative;
    out += "\r\n--" + boundary + "\r\n";
    out += "Content-Type: message/rfc822\r\n";
    out += "Content-Disposition: inline\r\n";
    // A message/rfc822 part cannot be re-encoded, so 8bit is declared whenever any byte is over
    // 127.
    out += wrapped.eightBit ? "Content-Transfer-Encoding: 8bit\r\n" : "Content-Transfer-Encoding: 7bit\r\n";
    out += "\r\n";
    out += original;
    // The CRLF before a delimiter is the delimiter's (RFC 2046 section
    // 5.1.1): the attached message keeps its last line end.
    out += "\r\n--" + boundary + "--\r\n";
    return wrapped;
}
