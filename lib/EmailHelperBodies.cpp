#include "EmailHelper.h"

#include "GObjectPtr.h"
#include "HeaderFields.h"
#include "LineEnds.h"
#include "TarnlinkUtil_p.h"

#include <FileHelper.h>

#include <QByteArrayView>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iconv.h>

using TarnlinkUtil::bundleText;
using TarnlinkUtil::fail;

namespace {

// GMime's RFC 2231 parameter encoder never ends on a parameter name of 70 to
// 72 octets (it splits the value into pieces of 78 minus the name's length
// plus 6, and backs up over "%XX" escapes): setting the charset of a part
// whose Content-Type holds such a name would grow memory without bound. No
// parameter name in use comes near this length.
constexpr size_t MaxParameterNameLength = 64;

const QRegularExpression& bodyOpen()
{
    static const QRegularExpression expression(QStringLiteral("<body[^>]*>"),
                                               QRegularExpression::CaseInsensitiveOption);
    return expression;
}

// The state of one walk of the MIME tree.
struct Walk {
    const QString& text;
    const QString& html;
    int& count;
    // The delimiters ("--" and the boundary) of the multiparts around the part.
    QList<QByteArray> delimiters;
    // The badges in UTF-8, for the parts read without a conversion.
    QByteArray textUtf8 = text.toUtf8();
    QByteArray htmlUtf8 = html.toUtf8();
    // Whether any part changed, rewritten or re-encoded.
    bool changed = false;
};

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

struct IconvClose {
    void operator()(iconv_t cd) const noexcept { g_mime_iconv_close(cd); }
};

// The text of bytes in a charset other than UTF-8 and ISO-8859-1, converted by
// iconv straight into UTF-16; false when the charset is unknown or a byte
// sequence is invalid or cut (iconv refuses what it cannot map).
bool iconvDecode(QByteArrayView bytes, const char* charset, QString& text)
{
    const char* utf16 = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? "UTF-16LE" : "UTF-16BE";
    const iconv_t opened = g_mime_iconv_open(utf16, charset);
    if (opened == iconv_t(-1))
        return false;
    const std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvClose> cd(opened);
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);

    text.resize(bytes.size() + 16);
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = size_t(bytes.size());
    size_t written = 0;
    while (true) {
        char* const base = reinterpret_cast<char*>(text.data());
        char* out = base + written;
        size_t outLeft = size_t(text.size()) * 2 - written;
        // Once the input is taken, a call without input writes what a
        // stateful charset (ISO-2022-JP) still holds.
        const bool input = inLeft > 0;
        const size_t result =
            input ? iconv(cd.get(), &in, &inLeft, &out, &outLeft) : iconv(cd.get(), nullptr, nullptr, &out, &outLeft);
        const int error = errno;
        written = size_t(out - base);
        if (result != size_t(-1)) {
            if (!input)
                break;
            continue;
        }
        if (error != E2BIG)
            return false;
        text.resize(text.size() * 2);
    }
    text.resize(qsizetype(written / 2));
    return true;
}

// The text of the decoded bytes of a part in its charset, read once; false
// when it cannot be read faithfully. Without a charset, UTF-8 (of which
// US-ASCII, the default of RFC 2045 section 5.2, is a part) is the one
// reading that needs no guess.
bool decodeText(QByteArrayView bytes, const char* charset, QString& text)
{
    const char* name = charset ? g_mime_charset_iconv_name(charset) : "UTF-8";
    if (qstricmp(name, "UTF-8") == 0 || qstricmp(name, "UTF8") == 0) {
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        text = decoder.decode(bytes);
        return !decoder.hasError();
    }
    if (qstricmp(name, "ISO-8859-1") == 0) {
        text = QString::fromLatin1(bytes.data(), bytes.size());
        return true;
    }
    return iconvDecode(bytes, charset, text);
}

// The charsets whose bytes a part is read in without a conversion: UTF-8
// itself, US-ASCII (a part of it), and ISO-8859-1, whose bytes are the code
// points of its characters. The others go through QString.
enum class Direct { No, Utf8, Ascii, Latin1 };

Direct directCharset(const char* charset)
{
    const char* name = charset ? g_mime_charset_iconv_name(charset) : "UTF-8";
    if (qstricmp(name, "UTF-8") == 0 || qstricmp(name, "UTF8") == 0)
        return Direct::Utf8;
    if (qstricmp(name, "ISO-8859-1") == 0)
        return Direct::Latin1;
    // iconv refuses every byte above 0x7F in them.
    if (qstricmp(name, "US-ASCII") == 0 || qstricmp(name, "ASCII") == 0)
        return Direct::Ascii;
    return Direct::No;
}

bool isAscii(QByteArrayView bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; });
}

// Where prependHtml puts the badge: after the first match of bodyOpen(), else
// at the start. "<body" has no other case variant than the ASCII ones, and
// [^>]* runs to the first ">" after it: a later "<body" could only end at a
// ">" that the first one reaches too.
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

// Appends ISO-8859-1 bytes as UTF-8.
void appendLatin1(GByteArray* out, QByteArrayView latin1)
{
    guint length = out->len;
    g_byte_array_set_size(out, length + guint(latin1.size() * 2));
    guint8* write = out->data + length;
    for (const char c : latin1) {
        const uchar byte = uchar(c);
        if (byte < 0x80) {
            *write++ = byte;
        } else {
            *write++ = guint8(0xC0 | (byte >> 6));
            *write++ = guint8(0x80 | (byte & 0x3F));
        }
    }
    g_byte_array_set_size(out, guint(write - out->data));
}

void appendBytes(GByteArray* out, QByteArrayView bytes, bool latin1)
{
    if (latin1)
        appendLatin1(out, bytes);
    else
        g_byte_array_append(out, reinterpret_cast<const guint8*>(bytes.data()), guint(bytes.size()));
}

// The new text of a text part in UTF-8, its badge first (as prependText and
// prependHtml put it); null when the part's bytes do not decode in its
// charset (see EmailHelper::readText). The common charsets are read in
// place, without a round trip through UTF-16.
GByteArrayPtr rewrittenText(GMimeTextPart* part, bool isHtml, const Walk& walk)
{
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    GObjectPtr<GMimeStream> holder;
    const QByteArrayView bytes = decodedContent(g_mime_part_get_content(GMIME_PART(part)), holder);
    const Direct direct = directCharset(charset);
    if (direct == Direct::No) {
        QString content;
        if (!decodeText(bytes, charset, content))
            return nullptr;
        const QString text =
            isHtml ? EmailHelper::prependHtml(content, walk.html) : EmailHelper::prependText(content, walk.text);
        QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
        GByteArrayPtr utf8(g_byte_array_sized_new(guint(encoder.requiredSpace(text.size()))));
        char* end = encoder.appendToBuffer(reinterpret_cast<char*>(utf8->data), text);
        g_byte_array_set_size(utf8.get(), guint(end - reinterpret_cast<char*>(utf8->data)));
        return utf8;
    }
    if ((direct == Direct::Utf8 && !bytes.isValidUtf8()) || (direct == Direct::Ascii && !isAscii(bytes)))
        return nullptr;

    const bool latin1 = direct == Direct::Latin1;
    const QByteArray& badge = isHtml ? walk.htmlUtf8 : walk.textUtf8;
    const qsizetype at = badge.isEmpty() || !isHtml ? 0 : htmlBadgeOffset(bytes);
    const QByteArrayView separator = badge.isEmpty() || isHtml ? QByteArrayView() : QByteArrayView("\n\n");
    GByteArrayPtr text(
        g_byte_array_sized_new(guint(badge.size() + separator.size() + bytes.size() * (latin1 ? 2 : 1))));
    appendBytes(text.get(), bytes.first(at), latin1);
    g_byte_array_append(text.get(), reinterpret_cast<const guint8*>(badge.constData()), guint(badge.size()));
    g_byte_array_append(text.get(), reinterpret_cast<const guint8*>(separator.data()), guint(separator.size()));
    appendBytes(text.get(), bytes.sliced(at), latin1);
    return text;
}

bool holdsDelimiter(QByteArrayView bytes, const QList<QByteArray>& delimiters)
{
    for (const QByteArray& delimiter : delimiters) {
        if (bytes.indexOf(delimiter) >= 0)
            return true;
    }
    return false;
}

// The level of valid UTF-8 text as g_mime_charset_step counts it: 0 for
// ASCII, 1 when every character is below U+0100, 2 otherwise. Only lead
// bytes tell: C2 and C3 open U+0080 to U+00FF, higher ones anything above.
int charsetLevel(QByteArrayView utf8)
{
    int level = 0;
    for (const char c : utf8) {
        const uchar byte = uchar(c);
        if (byte >= 0xC4)
            return 2;
        if (byte >= 0xC2)
            level = 1;
    }
    return level;
}

// UTF-8 text whose characters are all below U+0100, rewritten in place in
// ISO-8859-1.
void toLatin1(GByteArray* text)
{
    const guint8* read = text->data;
    const guint8* const end = read + text->len;
    guint8* write = text->data;
    while (read < end) {
        const guint8 byte = *read++;
        *write++ = byte < 0x80 ? byte : guint8(((byte & 0x1F) << 6) | (*read++ & 0x3F));
    }
    g_byte_array_set_size(text, guint(write - text->data));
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

// A parameter that setting the charset would make GMime write badly: a name
// its RFC 2231 encoder never ends on, or an 8-bit value that it would write
// as encoded words inside quotes, which its own reader does not take back.
bool hasUnwritableParameter(GMimeContentType* type)
{
    GMimeParamList* parameters = g_mime_content_type_get_parameters(type);
    const int count = g_mime_param_list_length(parameters);
    for (int i = 0; i < count; ++i) {
        GMimeParam* parameter = g_mime_param_list_get_parameter_at(parameters, i);
        if (strlen(g_mime_param_get_name(parameter)) > MaxParameterNameLength)
            return true;
        const char* value = g_mime_param_get_value(parameter);
        if (value && g_mime_param_get_encoding_method(parameter) != GMIME_PARAM_ENCODING_METHOD_RFC2231) {
            for (const char* c = value; *c; ++c) {
                if (uchar(*c) >= 0x80)
                    return true;
            }
        }
    }
    return false;
}

// Whether GMime writes the content type in a form that reads back as the
// same parameters: its encoder writes an empty value as "name=", and some
// 8-bit values as encoded words that its own reader does not take back, and
// either ends the parameters for every reader, the charset with them.
bool readsBack(GMimeContentType* type)
{
    const GCharPtr encoded(g_mime_content_type_encode(type, nullptr));
    const GCharPtr unfolded(g_mime_utils_header_unfold(encoded.get()));
    const GObjectPtr<GMimeContentType> read(g_mime_content_type_parse(nullptr, unfolded.get()));
    GMimeParamList* written = g_mime_content_type_get_parameters(type);
    GMimeParamList* found = g_mime_content_type_get_parameters(read.get());
    const int count = g_mime_param_list_length(written);
    if (g_mime_param_list_length(found) != count
        || g_ascii_strcasecmp(g_mime_content_type_get_media_type(read.get()), g_mime_content_type_get_media_type(type))
        || g_ascii_strcasecmp(g_mime_content_type_get_media_subtype(read.get()),
                              g_mime_content_type_get_media_subtype(type)))
        return false;
    for (int i = 0; i < count; ++i) {
        GMimeParam* expected = g_mime_param_list_get_parameter_at(written, i);
        GMimeParam* got = g_mime_param_list_get_parameter_at(found, i);
        if (g_ascii_strcasecmp(g_mime_param_get_name(expected), g_mime_param_get_name(got))
            || g_strcmp0(g_mime_param_get_value(expected), g_mime_param_get_value(got)))
            return false;
    }
    return true;
}

// Sets the charset of a part when GMime writes its Content-Type back as it
// reads it; otherwise the field keeps its stored text and false is returned.
bool setCharset(GMimeObject* object, const char* charset)
{
    // The last Content-Type field rules the part (GMime reads them all, in
    // order); GMime keeps only the first one, with the new value.
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    QByteArray ruling;
    for (int i = g_mime_header_list_get_count(headers) - 1; i >= 0 && ruling.isNull(); --i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), "Content-Type") == 0)
            ruling = QByteArray(g_mime_header_get_raw_value(header));
    }
    GMimeContentType* type = g_mime_object_get_content_type(object);
    g_mime_content_type_set_parameter(type, "charset", charset);
    if (readsBack(type))
        return true;
    if (!ruling.isNull())
        HeaderFields::setRawValue(headers, g_mime_header_list_get_header(headers, "Content-Type"), ruling);
    return false;
}

// Stores the new text (UTF-8) in the charset that GMime's
// g_mime_text_part_set_text would choose, but with its length (a NUL is text
// too), and picks the transfer encoding that fits it: a badge puts a whole
// recipient list on one line, and a stored body may already hold long or
// 8-bit lines, while RFC 5322 section 2.1.1 allows 998 octets a line. Base64
// replaces an encoding whose output could hold a line that an enclosing
// boundary delimits (RFC 2046 section 5.1.1): quoted-printable leaves "--"
// and boundary characters as they are; it also replaces a raw encoding of
// text holding a CR outside a CRLF pair, which would reach the wire as it
// is. The part's content takes the text's array.
bool storeText(GMimeTextPart* part, GByteArrayPtr text, const QList<QByteArray>& delimiters)
{
    const QByteArrayView utf8(reinterpret_cast<const char*>(text->data), qsizetype(text->len));
    const int level = charsetLevel(utf8);
    const char* charset = level == 0 ? "us-ascii" : level == 1 ? "iso-8859-1" : "utf-8";
    if (!setCharset(GMIME_OBJECT(part), charset))
        return false;
    // A non-ASCII boundary character has the same bytes in UTF-8 and Latin-1.
    const bool forBase64 = holdsDelimiter(utf8, delimiters) || LineEnds::holdLoneCr(utf8);
    if (level == 1)
        toLatin1(text.get());
    GMimeContentEncoding encoding =
        bestEncoding(QByteArrayView(reinterpret_cast<const char*>(text->data), qsizetype(text->len)));
    if (forBase64)
        encoding = GMIME_CONTENT_ENCODING_BASE64;
    const GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(text.release()));
    const GObjectPtr<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    GMimePart* mimePart = GMIME_PART(part);
    g_mime_part_set_content(mimePart, content.get());
    g_mime_part_set_content_encoding(mimePart, encoding);
    return true;
}

// Re-encodes in base64 a part left as it is whose raw content would change on
// its way to the wire: a CR outside a CRLF pair passes the serialiser as it
// is (RFC 5321 section 2.3.8 forbids it, and lax relays take it for a line
// end), an LF alone becomes CRLF, which changes the decoded bytes of anything
// but text and base64, and a NUL has no place in 7-bit or 8-bit data
// (RFC 2045 section 2.7). Base64 keeps the decoded bytes as they are.
void keepContentIntact(GMimePart* part, Walk& walk)
{
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return;
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    if (g_mime_part_get_content_encoding(part) != encoding)
        return;
    GObjectPtr<GMimeStream> holder;
    const QByteArrayView raw = streamBytes(g_mime_data_wrapper_get_stream(content), holder);
    const bool bareCr = LineEnds::holdLoneCr(raw);
    const bool bareLf = LineEnds::holdLoneLf(raw);
    const bool nul = memchr(raw.data(), 0, size_t(raw.size())) != nullptr;

    const bool text = g_mime_content_type_is_type(g_mime_object_get_content_type(GMIME_OBJECT(part)), "text", "*");
    // RFC 2046 section 4.1.1: in text, CRLF is the line break, whatever the stored form.
    const bool lineEndsFree = encoding == GMIME_CONTENT_ENCODING_BASE64
        || (text && encoding != GMIME_CONTENT_ENCODING_UUENCODE && encoding != GMIME_CONTENT_ENCODING_BINARY);
    const bool nulAllowed = !storedAsIs(encoding);
    if (!bareCr && !(bareLf && !lineEndsFree) && !(nul && !nulAllowed))
        return;

    if (encoding == GMIME_CONTENT_ENCODING_BASE64) {
        // GMime copies content whose encoding does not change: decode it first.
        const GObjectPtr<GMimeStream> decoded(g_mime_stream_filter_new(g_mime_data_wrapper_get_stream(content)));
        const GObjectPtr<GMimeFilter> decoder(g_mime_filter_basic_new(GMIME_CONTENT_ENCODING_BASE64, FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded.get()), decoder.get());
        const GObjectPtr<GMimeDataWrapper> plain(
            g_mime_data_wrapper_new_with_stream(decoded.get(), GMIME_CONTENT_ENCODING_DEFAULT));
        g_mime_part_set_content(part, plain.get());
    }
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    walk.changed = true;
}

void prependTextPart(GMimeTextPart* part, Walk& walk)
{
    GMimeObject* object = GMIME_OBJECT(part);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const bool isHtml = g_mime_content_type_is_type(type, "text", "html");
    if (g_mime_part_is_attachment(GMIME_PART(part))
        || (!isHtml && !g_mime_content_type_is_type(type, "text", "plain"))) {
        keepContentIntact(GMIME_PART(part), walk);
        return;
    }
    // Setting the charset makes GMime write every parameter again.
    if (hasUnwritableParameter(type)) {
        FileHelper::err() << bundleText("UnwritableTextPartType") << Qt::endl;
        keepContentIntact(GMIME_PART(part), walk);
        return;
    }

    GByteArrayPtr text = rewrittenText(part, isHtml, walk);
    if (!text) {
        const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
        const QString name =
            charset ? QString::fromUtf8(charset, qsizetype(strlen(charset))) : QStringLiteral("us-ascii");
        FileHelper::err() << bundleText("UndecodableTextPart").arg(EmailHelper::printable(name)) << Qt::endl;
        keepContentIntact(GMIME_PART(part), walk);
        return;
    }
    if (!storeText(part, std::move(text), walk.delimiters)) {
        FileHelper::err() << bundleText("UnwritableTextPartType") << Qt::endl;
        keepContentIntact(GMIME_PART(part), walk);
        return;
    }
    ++walk.count;
    walk.changed = true;
}

void foldPartHeaders(GMimeObject* object)
{
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* raw = g_mime_header_get_raw_value(header);
        if (!raw || strlen(raw) < 900)
            continue;
        const QByteArray name = g_mime_header_get_raw_name(header);
        const QByteArray field = name + ':' + raw;
        const QByteArray folded = EmailHelper::foldLongHeaderLines(field);
        if (folded.size() != field.size())
            HeaderFields::setRawValue(headers, header, folded.mid(name.size() + 1));
    }
}

void walkPart(GMimeObject* object, Walk& walk)
{
    if (!object)
        return;
    if (GMIME_IS_MULTIPART_SIGNED(object) || GMIME_IS_MULTIPART_ENCRYPTED(object)) {
        FileHelper::err() << bundleText("CannotUpdateEncryptedPart") << Qt::endl;
        return;
    }
    foldPartHeaders(object);
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        // Read only: g_mime_multipart_get_boundary would make one up.
        const char* boundary = g_mime_object_get_content_type_parameter(object, "boundary");
        if (boundary)
            walk.delimiters.append(QByteArray("--") + boundary);
        const int parts = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < parts; ++i)
            walkPart(g_mime_multipart_get_part(multipart, i), walk);
        if (boundary)
            walk.delimiters.removeLast();
        return;
    }
    // An attached message (message/rfc822) keeps its content: it is not entered.
    if (GMIME_IS_TEXT_PART(object))
        prependTextPart(GMIME_TEXT_PART(object), walk);
    else if (GMIME_IS_PART(object))
        keepContentIntact(GMIME_PART(object), walk);
}

} // namespace

int EmailHelper::prependBodies(GMimeMessage* message, QString text, const QString& html)
{
    int count = 0;
    Walk walk{text, html, count, {}};
    walkPart(g_mime_message_get_mime_part(message), walk);
    if (count >= 1) {
        // The signatures covered the bodies that have just changed.
        for (const char* name : {"DKIM-Signature", "X-Google-DKIM-Signature", "ARC-Seal", "ARC-Message-Signature",
                                 "ARC-Authentication-Results"})
            removeNamedHeaders(GMIME_OBJECT(message), name);
    }
    // RFC 2045 section 4: the Content- fields that a rewrite gives a message
    // mean something only under MIME-Version.
    if (walk.changed && !g_mime_object_get_header(GMIME_OBJECT(message), "MIME-Version"))
        g_mime_object_append_header(GMIME_OBJECT(message), "MIME-Version", "1.0", nullptr);
    return count;
}

void EmailHelper::prependPart(GMimeObject* object, QString text, const QString& html, int& count)
{
    Walk walk{text, html, count, {}};
    walkPart(object, walk);
}

bool EmailHelper::readText(GMimeTextPart* part, QString& text)
{
    GObjectPtr<GMimeStream> holder;
    return decodeText(decodedContent(g_mime_part_get_content(GMIME_PART(part)), holder),
                      g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset"), text);
}

QString EmailHelper::prependText(const QString& body, const QString& text)
{
    if (text.isEmpty())
        return body;
    return text + QStringLiteral("\n\n") + body;
}

QString EmailHelper::prependHtml(const QString& body, const QString& html)
{
    if (html.isEmpty())
        return body;
    const QRegularExpressionMatch match = bodyOpen().match(body);
    QString result = body;
    return result.insert(match.hasMatch() ? match.capturedEnd() : 0, html);
}

QString EmailHelper::loadBadgeToEmbed(const QString& name)
{
    const QString prefix = QStringLiteral("QString EmailHelper::loadBadgeToEmbed(const QString&) -> ");
    QFile file(QStringLiteral(":resources/badge/%1").arg(name));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        fail(prefix, file.errorString());
    return QString::fromUtf8(file.readAll());
}
