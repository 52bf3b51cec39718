#include "BodyWalk_p.h"

#include "ContentTypeWriteBack_p.h"
#include "EmailHelper.h"
#include "GObjectPtr.h"
#include "HeaderFields_p.h"
#include "LineEnds_p.h"
#include "RawAddresses_p.h"
#include "TarnlinkUtil_p.h"
#include "TextCharset_p.h"

#include <QStringEncoder>

#include <cstring>

using TarnlinkUtil::bundleText;

namespace {

// The bytes of a stream. A part's content is a window on the parser's memory
// buffer, read in place; any other stream is read into holder.
QByteArrayView streamBytes(GMimeStream* stream, GObjectPtr<GMimeStream>& holder)
{
    if (GMIME_IS_STREAM_MEM(stream)) {
        const GByteArray* buffer = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
        const gint64 size = gint64(buffer->len);
        const gint64 start = qBound<gint64>(0, stream->bound_start, size);
        const gint64 end = stream->bound_end < 0 ? size : qBound<gint64>(start, stream->bound_end, size);
        return QByteArrayView(reinterpret_cast<const char*>(buffer->data) + start, qsizetype(end - start));
    }
    holder.reset(g_mime_stream_mem_new());
    g_mime_stream_reset(stream);
    g_mime_stream_write_to_stream(stream, holder.get());
    g_mime_stream_reset(stream);
    return streamBytes(holder.get(), holder);
}

bool storedAsIs(GMimeContentEncoding encoding)
{
    return encoding == GMIME_CONTENT_ENCODING_DEFAULT || encoding == GMIME_CONTENT_ENCODING_7BIT
        || encoding == GMIME_CONTENT_ENCODING_8BIT || encoding == GMIME_CONTENT_ENCODING_BINARY;
}

// The content of a part with its transfer encoding undone: in place when it
// is stored as it is, decoded into holder otherwise.
QByteArrayView decodedContent(GMimeDataWrapper* content, GObjectPtr<GMimeStream>& holder)
{
    if (!content)
        return {};
    if (storedAsIs(g_mime_data_wrapper_get_encoding(content)))
        return streamBytes(g_mime_data_wrapper_get_stream(content), holder);
    holder.reset(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, holder.get());
    return streamBytes(holder.get(), holder);
}

// Where prependHtml puts the badge: after the first match of its body-tag
// expression, else at the start. "<body" has no other case variant than the
// ASCII ones, and [^>]* runs to the first ">" after it: a later "<body" could
// only end at a ">" that the first one reaches too.
qsizetype htmlBadgeOffset(QByteArrayView html)
{
    for (qsizetype at = html.indexOf('<'); at >= 0; at = html.indexOf('<', at + 1)) {
        if (html.size() - at > 5 && g_ascii_strncasecmp(html.data() + at + 1, "body", 4) == 0) {
            const qsizetype close = html.indexOf('>', at + 5);
            return close < 0 ? 0 : close + 1;
        }
    }
    return 0;
}

// The new text of a text part in UTF-8, its badge first (as prependText and
// prependHtml put it); null when the part's bytes do not decode in its
// charset (see EmailHelper::readText). The common charsets are read in
// place, without a round trip through UTF-16.
GByteArrayPtr rewrittenText(GMimeTextPart* part, bool isHtml, const QString& badge, const QByteArray& badgeUtf8)
{
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    GObjectPtr<GMimeStream> holder;
    const QByteArrayView bytes = decodedContent(g_mime_part_get_content(GMIME_PART(part)), holder);
    const TextCharset::Direct direct = TextCharset::direct(charset);
    if (direct == TextCharset::Direct::No) {
        QString content;
        if (!TextCharset::decode(bytes, charset, content))
            return nullptr;
        const QString text =
            isHtml ? EmailHelper::prependHtml(content, badge) : EmailHelper::prependText(content, badge);
        QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
        GByteArrayPtr utf8(g_byte_array_sized_new(guint(encoder.requiredSpace(text.size()))));
        char* end = encoder.appendToBuffer(reinterpret_cast<char*>(utf8->data), text);
        g_byte_array_set_size(utf8.get(), guint(end - reinterpret_cast<char*>(utf8->data)));
        return utf8;
    }
    if ((direct == TextCharset::Direct::Utf8 && !bytes.isValidUtf8())
        || (direct == TextCharset::Direct::Ascii && !TextCharset::isAscii(bytes)))
        return nullptr;

    const bool latin1 = direct == TextCharset::Direct::Latin1;
    const qsizetype at = badgeUtf8.isEmpty() || !isHtml ? 0 : htmlBadgeOffset(bytes);
    const QByteArrayView separator = badgeUtf8.isEmpty() || isHtml ? QByteArrayView() : QByteArrayView("\n\n");
    GByteArrayPtr text(
        g_byte_array_sized_new(guint(badgeUtf8.size() + separator.size() + bytes.size() * (latin1 ? 2 : 1))));
    TextCharset::appendBytes(text.get(), bytes.first(at), latin1);
    g_byte_array_append(text.get(), reinterpret_cast<const guint8*>(badgeUtf8.constData()), guint(badgeUtf8.size()));
    g_byte_array_append(text.get(), reinterpret_cast<const guint8*>(separator.data()), guint(separator.size()));
    TextCharset::appendBytes(text.get(), bytes.sliced(at), latin1);
    return text;
}

QByteArrayView bytesOf(const GByteArray* array)
{
    return QByteArrayView(reinterpret_cast<const char*>(array->data), qsizetype(array->len));
}

// Whether bytes hold an enclosing multipart's delimiter anywhere, not only at
// the start of a line: a lax reader may take any such text for a delimiter.
bool holdsDelimiter(QByteArrayView bytes, const QList<BodyWalk::Level>& path)
{
    for (const BodyWalk::Level& level : path) {
        if (!level.delimiter.isEmpty() && bytes.indexOf(level.delimiter) >= 0)
            return true;
    }
    return false;
}

// The output of a GMime filter over the whole of bytes, appended to out.
void runFilter(GMimeFilter* filter, QByteArrayView bytes, GByteArray* out)
{
    char* written = nullptr;
    size_t length = 0;
    size_t prespace = 0;
    g_mime_filter_complete(filter, const_cast<char*>(bytes.data()), size_t(bytes.size()), 0, &written, &length,
                           &prespace);
    g_byte_array_append(out, reinterpret_cast<const guint8*>(written), guint(length));
}

// The transfer encoding that g_mime_part_get_best_content_encoding picks for
// these bytes under the 7-bit constraint, in one pass over them.
GMimeContentEncoding bestEncoding(QByteArrayView bytes)
{
    const GObjectPtr<GMimeFilter> best(g_mime_filter_best_new(GMIME_FILTER_BEST_ENCODING));
    char* out = nullptr;
    size_t outLength = 0;
    size_t outPrespace = 0;
    g_mime_filter_complete(best.get(), const_cast<char*>(bytes.data()), size_t(bytes.size()), 0, &out, &outLength,
                           &outPrespace);
    return g_mime_filter_best_encoding(GMIME_FILTER_BEST(best.get()), GMIME_ENCODING_CONSTRAINT_7BIT);
}

} // namespace

BodyWalk::BodyWalk(const QString& text, const QString& html, const QByteArray* stored)
    : m_text(text)
    , m_html(html)
    , m_stored(stored)
{
    if (stored) {
        m_storedHasNul = memchr(stored->constData(), 0, size_t(stored->size())) != nullptr;
        m_storedHasEightBit = !TextCharset::isAscii(*stored);
    }
}

void BodyWalk::run(GMimeObject* top)
{
    m_textUtf8 = m_text.toUtf8();
    m_htmlUtf8 = m_html.toUtf8();
    m_path.clear();
    walk(top);
}

void BodyWalk::notice(MessageNotice::Severity severity, const QString& text)
{
    m_notices.append({severity, text});
}

void BodyWalk::refuse(const QString& text)
{
    if (m_refusal.isEmpty())
        m_refusal = text;
}

// What keeps a message whose part header the rewrite would otherwise send
// changed in meaning: a NUL in a field, which GMime reads up to the NUL and
// the wire does not carry; a boundary that GMime read in another character
// set than it is stored in (bytes that are not UTF-8, or RFC 2231 encoded),
// whose delimiter lines the parts were not cut at as a reader cuts them.
// The 8-bit text of a part header that no encoding carries: a field name,
// or a Content-Type or Content-Disposition whose type, parameter names or
// malformed value GMime's encoder cannot write 7-bit (RFC 2045 section 5.1,
// RFC 2183: tokens only). Sent, it would reach a server that did not agree
// to 8-bit data; the message stays instead. A multipart in which no
// delimiter opens a part is text to every reader, and no transfer encoding
// may wrap a multipart (RFC 2045 section 6.4): 8-bit there keeps it too.
void BodyWalk::checkEightBitLeft(GMimeObject* object)
{
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* name = g_mime_header_get_raw_name(header);
        const char* value = g_mime_header_get_raw_value(header);
        const bool parameters =
            g_ascii_strcasecmp(name, "Content-Type") == 0 || g_ascii_strcasecmp(name, "Content-Disposition") == 0;
        if (!TextCharset::isAscii(QByteArrayView(name))
            || (parameters && value && !TextCharset::isAscii(QByteArrayView(value)))) {
            refuse(
                bundleText("UnencodableField").arg(EmailHelper::printable(RawAddresses::shown(QByteArrayView(name)))));
            return;
        }
    }
    if (GMIME_IS_MULTIPART(object) && g_mime_multipart_get_count(GMIME_MULTIPART(object)) == 0) {
        const char* body = g_mime_multipart_get_prologue(GMIME_MULTIPART(object));
        if (body && !TextCharset::isAscii(QByteArrayView(body)))
            refuse(bundleText("EightBitMultipartWithoutParts"));
    }
}

void BodyWalk::checkFields(GMimeObject* object, const Place& place)
{
    if (m_storedHasNul && place.lastField >= 0) {
        const qsizetype end = GMIME_IS_PART(object) && place.contentStart >= 0 ? place.contentStart : m_stored->size();
        const QByteArray name = HeaderFields::nulFieldName(*m_stored, place.anchor, end);
        if (!name.isNull())
            refuse(bundleText("NulInHeaderField").arg(EmailHelper::printable(QString::fromLatin1(name))));
    }
    if (!GMIME_IS_MULTIPART(object))
        return;
    const char* boundary = g_mime_object_get_content_type_parameter(object, "boundary");
    if (!boundary || TextCharset::isAscii(QByteArrayView(boundary)))
        return;
    // The last Content-Type field rules, as the parser read it.
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    const char* type = nullptr;
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), "Content-Type") == 0)
            type = g_mime_header_get_raw_value(header);
    }
    if (!type || !QByteArrayView(type).contains(QByteArrayView(boundary)))
        refuse(bundleText("BoundaryNotAsStored"));
}

BodyWalk::Place BodyWalk::placeOf(GMimeObject* object, const QList<Level>& path)
{
    Place place;
    place.object = object;
    place.path = path;
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
        const gint64 offset = g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, i));
        if (offset < 0)
            continue;
        place.fields.append(offset);
        place.anchor = place.anchor < 0 ? offset : qMin<qint64>(place.anchor, offset);
        place.lastField = qMax<qint64>(place.lastField, offset);
    }
    if (GMIME_IS_PART(object)) {
        if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object))) {
            const GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
            place.contentStart = stream->bound_start;
            place.contentEnd = stream->bound_end;
            if (place.anchor < 0)
                place.anchor = place.contentStart;
        }
    }
    return place;
}

// Stores the new text (UTF-8) in the charset that GMime's
// g_mime_text_part_set_text would choose, but with its length (a NUL is text
// too), and picks the transfer encoding that fits it: a badge puts a whole
// recipient list on one line, and a stored body may already hold long or
// 8-bit lines, while RFC 5322 section 2.1.1 allows 998 octets a line. Base64
// replaces an encoding whose output holds an enclosing multipart's delimiter
// (RFC 2046 section 5.1.1): quoted-printable keeps "--" and most boundary
// characters as they are, and its escapes ("=3D", "=20" for a trailing
// blank, "=E9") can spell a boundary that holds them; the check reads the
// encoded lines, which go out as they are checked. Base64 also replaces a
// raw encoding of text holding a CR outside a CRLF pair, which would reach
// the wire as it is. The part's content takes the text's array.
bool BodyWalk::storeText(GMimeTextPart* part, GByteArray* text)
{
    GByteArrayPtr owned(text);
    const int level = TextCharset::level(bytesOf(text));
    const char* charset = level == 0 ? "us-ascii" : level == 1 ? "iso-8859-1" : "utf-8";
    if (!ContentTypeWriteBack::setCharset(GMIME_OBJECT(part), charset))
        return false;
    const bool loneCr = LineEnds::holdLoneCr(bytesOf(text));
    if (level == 1)
        TextCharset::toLatin1(text);
    GMimeContentEncoding encoding = loneCr ? GMIME_CONTENT_ENCODING_BASE64 : bestEncoding(bytesOf(text));
    GByteArrayPtr encoded;
    if (encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
        encoded.reset(g_byte_array_sized_new(guint(text->len + text->len / 8 + 16)));
        const GObjectPtr<GMimeFilter> encoder(g_mime_filter_basic_new(GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE, TRUE));
        runFilter(encoder.get(), bytesOf(text), encoded.get());
        if (holdsDelimiter(bytesOf(encoded.get()), m_path)) {
            encoding = GMIME_CONTENT_ENCODING_BASE64;
            encoded.reset();
        }
    } else if (encoding != GMIME_CONTENT_ENCODING_BASE64 && holdsDelimiter(bytesOf(text), m_path)) {
        encoding = GMIME_CONTENT_ENCODING_BASE64;
    }
    // Text already encoded goes out as it was checked: GMime copies content
    // whose encoding is the part's.
    const GMimeContentEncoding stored = encoded ? encoding : GMIME_CONTENT_ENCODING_DEFAULT;
    const GObjectPtr<GMimeStream> stream(
        g_mime_stream_mem_new_with_byte_array(encoded ? encoded.release() : owned.release()));
    const GObjectPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), stored));
    GMimePart* mimePart = GMIME_PART(part);
    g_mime_part_set_content(mimePart, content.get());
    g_mime_part_set_content_encoding(mimePart, encoding);
    return true;
}

// Stores the decoded bytes of a text part in quoted-printable, unless an
// encoded line would hold an enclosing multipart's delimiter (see storeText).
bool BodyWalk::storeQuotedPrintable(GMimePart* part, QByteArrayView decoded)
{
    GByteArrayPtr encoded(g_byte_array_sized_new(guint(decoded.size() + decoded.size() / 4 + 16)));
    const GObjectPtr<GMimeFilter> encoder(g_mime_filter_basic_new(GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE, TRUE));
    runFilter(encoder.get(), decoded, encoded.get());
    if (holdsDelimiter(bytesOf(encoded.get()), m_path))
        return false;
    const GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(encoded.release()));
    const GObjectPtr<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE));
    g_mime_part_set_content(part, content.get());
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    return true;
}

// Re-encodes a part left as it is whose raw content would change on its way
// to the wire, or holds 8-bit bytes or lines too long: a CR outside a CRLF pair passes the
// serialiser as it is (RFC 5321 section 2.3.8 forbids it, and lax relays take
// it for a line end), an LF alone becomes CRLF, which changes the decoded
// bytes of anything but text and base64, and a NUL has no place in 7-bit or
// 8-bit data (RFC 2045 section 2.7). 8-bit data reaches a server that does
// not take it as garbage, and libcurl cannot declare it (RFC 6152): text
// goes out in quoted-printable, which keeps it readable, or in base64 when
// that is much shorter (as GMime's best-encoding filter judges) or when
// quoted-printable would spell an enclosing delimiter; anything else in
// base64. Either keeps the decoded bytes (text: its line ends aside, RFC
// 2046 section 4.1.1).
bool BodyWalk::keepContentIntact(GMimePart* part)
{
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return false;
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    if (g_mime_part_get_content_encoding(part) != encoding)
        return false;
    GObjectPtr<GMimeStream> holder;
    const QByteArrayView raw = streamBytes(g_mime_data_wrapper_get_stream(content), holder);
    const bool bareCr = LineEnds::holdLoneCr(raw);
    const bool bareLf = LineEnds::holdLoneLf(raw);
    const bool nul = !raw.isEmpty() && memchr(raw.data(), 0, size_t(raw.size())) != nullptr;

    const bool text = g_mime_content_type_is_type(g_mime_object_get_content_type(GMIME_OBJECT(part)), "text", "*");
    // RFC 2046 section 4.1.1: in text, CRLF is the line break, whatever the stored form.
    const bool lineEndsFree = encoding == GMIME_CONTENT_ENCODING_BASE64
        || (text && encoding != GMIME_CONTENT_ENCODING_UUENCODE && encoding != GMIME_CONTENT_ENCODING_BINARY);
    const bool nulAllowed = !storedAsIs(encoding);
    const bool unsafe = bareCr || (bareLf && !lineEndsFree) || (nul && !nulAllowed);
    const bool eightBit = m_storedHasEightBit && !TextCharset::isAscii(raw);
    // RFC 5321 section 4.5.3.1.6: no line over 998 octets reaches the wire.
    // Base64 lines are written anew at 76 characters (RFC 2045 section 6.8),
    // the same bytes decoded; any other part is encoded as below.
    const bool base64 = encoding == GMIME_CONTENT_ENCODING_BASE64;
    const bool longLines = LineEnds::longLine(raw, base64 ? 76 : LineEnds::MaxLineLength) >= 0;
    if (!unsafe && !eightBit && !longLines)
        return false;

    if (!unsafe && text && (storedAsIs(encoding) || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE)) {
        GObjectPtr<GMimeStream> decodedHolder;
        const QByteArrayView decoded = decodedContent(content, decodedHolder);
        if (bestEncoding(decoded) == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE && storeQuotedPrintable(part, decoded))
            return true;
    }

    if (base64) {
        // GMime copies content whose encoding does not change: decode it first.
        const GObjectPtr<GMimeStream> decoded(g_mime_stream_filter_new(g_mime_data_wrapper_get_stream(content)));
        const GObjectPtr<GMimeFilter> decoder(g_mime_filter_basic_new(GMIME_CONTENT_ENCODING_BASE64, FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded.get()), decoder.get());
        const GObjectPtr<GMimeDataWrapper> plain(
            g_mime_data_wrapper_new_with_stream(decoded.get(), GMIME_CONTENT_ENCODING_DEFAULT));
        g_mime_part_set_content(part, plain.get());
    }
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    return true;
}

// GMime takes the two bytes before a delimiter line that ends with CRLF for
// the line end that belongs to it, even when the last line of the content
// ended with an LF alone: its last byte is then read as neither. Once the
// line ends are CRLF, that byte would join the content: such a part is
// written as GMime read it.
bool BodyWalk::readShortOfItsLastLine(const Place& place) const
{
    if (!m_stored || place.contentEnd < 0 || place.contentEnd + 2 >= m_stored->size())
        return false;
    const char* end = m_stored->constData() + place.contentEnd;
    return end[1] == '\n' && end[0] != '\r' && place.contentEnd > place.contentStart;
}

bool BodyWalk::prependTextPart(GMimeTextPart* part)
{
    GMimeObject* object = GMIME_OBJECT(part);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const bool isHtml = g_mime_content_type_is_type(type, "text", "html");
    // A part whose header block a delimiter ended has no content to put a badge in.
    if (g_mime_part_is_attachment(GMIME_PART(part)) || (!isHtml && !g_mime_content_type_is_type(type, "text", "plain"))
        || !g_mime_part_get_content(GMIME_PART(part)))
        return false;
    // Setting the charset makes GMime write every parameter again.
    if (ContentTypeWriteBack::hasUnwritableParameter(type)) {
        notice(MessageNotice::Severity::Warning, bundleText("UnwritableTextPartType"));
        return false;
    }

    GByteArrayPtr text = rewrittenText(part, isHtml, isHtml ? m_html : m_text, isHtml ? m_htmlUtf8 : m_textUtf8);
    if (!text) {
        const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
        const QString name =
            charset ? QString::fromUtf8(charset, qsizetype(strlen(charset))) : QStringLiteral("us-ascii");
        notice(MessageNotice::Severity::Warning, bundleText("UndecodableTextPart").arg(EmailHelper::printable(name)));
        return false;
    }
    if (!storeText(part, text.release())) {
        notice(MessageNotice::Severity::Warning, bundleText("UnwritableTextPartType"));
        return false;
    }
    ++m_count;
    return true;
}

void BodyWalk::walk(GMimeObject* object)
{
    if (!object)
        return;
    if (GMIME_IS_MULTIPART_SIGNED(object) || GMIME_IS_MULTIPART_ENCRYPTED(object)) {
        notice(MessageNotice::Severity::Info, bundleText("CannotUpdateEncryptedPart"));
        m_sealed.append(placeOf(object, m_path));
        return;
    }
    Edit edit{placeOf(object, m_path), false};
    if (m_stored)
        checkFields(object, edit.place);
    bool headersChanged = false;
    if (m_stored)
        HeaderFields::repair(g_mime_object_get_header_list(object), *m_stored, m_storedHasNul, false, headersChanged);
    if (m_storedHasEightBit && HeaderFields::encodeEightBit(object))
        headersChanged = true;
    if (m_storedHasEightBit)
        checkEightBitLeft(object);
    if (HeaderFields::foldLongLines(object))
        headersChanged = true;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        if (m_storedHasEightBit)
            markEightBitFaces(multipart, edit.place);
        // Read only: g_mime_multipart_get_boundary would make one up.
        const char* boundary = g_mime_object_get_content_type_parameter(object, "boundary");
        const int parts = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < parts; ++i) {
            m_path.append({multipart, i, boundary ? QByteArray("--") + boundary : QByteArray()});
            walk(g_mime_multipart_get_part(multipart, i));
            m_path.removeLast();
        }
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        // An attached message (message/rfc822) keeps its content: it is not entered.
        m_sealed.append(edit.place);
    } else if (GMIME_IS_TEXT_PART(object)) {
        edit.whole = prependTextPart(GMIME_TEXT_PART(object)) || keepContentIntact(GMIME_PART(object));
    } else if (GMIME_IS_PART(object)) {
        edit.whole = keepContentIntact(GMIME_PART(object));
    }
    if (!edit.whole && GMIME_IS_PART(object) && readShortOfItsLastLine(edit.place))
        edit.whole = true;
    if (edit.whole)
        m_changed = true;
    if (edit.whole || headersChanged)
        m_edits.append(edit);
}

// Only a preamble or an epilogue that GMime read between delimiters it found:
// a multipart without a boundary has everything in its preamble, which is
// then no preamble at all.
void BodyWalk::markEightBitFaces(GMimeMultipart* multipart, const Place& place)
{
    if (!g_mime_object_get_content_type_parameter(GMIME_OBJECT(multipart), "boundary")
        || g_mime_multipart_get_count(multipart) == 0)
        return;
    const auto eightBit = [](const char* face) { return face && !TextCharset::isAscii(QByteArrayView(face)); };
    if (eightBit(g_mime_multipart_get_prologue(multipart)))
        m_faces.append({place, true});
    if (multipart->write_end_boundary && eightBit(g_mime_multipart_get_epilogue(multipart)))
        m_faces.append({place, false});
}

bool BodyWalk::readText(GMimeTextPart* part, QString& text)
{
    GObjectPtr<GMimeStream> holder;
    return TextCharset::decode(decodedContent(g_mime_part_get_content(GMIME_PART(part)), holder),
                               g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset"), text);
}

void BodyWalk::finish(GMimeMessage* message, bool headerChanged) const
{
    if (m_count >= 1 || m_changed || headerChanged) {
        // The signatures covered the bodies and fields that have just changed.
        for (const char* name : {"DKIM-Signature", "X-Google-DKIM-Signature", "ARC-Seal", "ARC-Message-Signature",
                                 "ARC-Authentication-Results"})
            EmailHelper::removeNamedHeaders(GMIME_OBJECT(message), name);
    }
    // RFC 2045 section 4: the Content- fields that a rewrite gives a message
    // mean something only under MIME-Version.
    if (m_changed && !g_mime_object_get_header(GMIME_OBJECT(message), "MIME-Version"))
        g_mime_object_append_header(GMIME_OBJECT(message), "MIME-Version", "1.0", nullptr);
}
