/*
 * Checks one round trip of stored message bytes through a shared MessageRewrite and reports the
 * first fault it finds. run parses the stored bytes with GMime's defaults, rewrites them, and
 * stops early on a refusal, a thrown exception or control characters in the badge or subject
 * values. For bytes that are sent, it checks the wire form (line ends, no blind-copy field, line
 * length), then compares the GMime trees node by node and field by field. After that, RawEntities
 * reads both byte strings by their raw delimiter lines to compare sealed bodies, the part
 * structure and address counts. Octets over 127 are judged apart in eightBitProblem, which header
 * comparison fills first and sevenBitProblem fills otherwise.
 */
#include "RoundTrip.h"

#include <EmailHelper.h>
#include <Exception.h>
#include <GObjectPtr.h>
#include <MessageRewrite.h>

#include <QHash>
#include <QList>
#include <QLocale>
#include <QPair>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>

namespace {

// GMime's reading of bytes with its own defaults, nothing of the project's.
GObjectPtr<GMimeMessage> plainParse(const QByteArray& bytes)
{
    // An empty input gets a literal empty string, so the stream is never handed the null pointer
    // that an empty QByteArray may give.
    const GObjectPtr<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(bytes.isEmpty() ? "" : bytes.constData(), size_t(bytes.size())));
    const GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    // Null when GMime builds no message from the bytes; run reads that as an unreadable message.
    return GObjectPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

// Each CRLF becomes LF and a lone CR stays, e.g. "a\r\nb\r" gives "a\nb\r".
QByteArray withLf(QByteArray bytes)
{
    return bytes.replace("\r\n", "\n");
}

// Every LF preceded by a CR, as the wire has it.
QByteArray withCrlf(const QByteArray& bytes)
{
    // Going through LF first keeps an existing CRLF from turning into CR CR LF: "a\r\nb\n" gives
    // "a\nb\n", then "a\r\nb\r\n".
    QByteArray crlf = withLf(bytes);
    return crlf.replace("\n", "\r\n");
}

// A small reader of MIME entities by their raw lines (RFC 2045, 2046 and
// 5322), to find the signed, encrypted and attached parts of a message
// without a MIME parser: a header block runs to its first empty line, a
// multipart's parts lie between lines made of "--", its boundary and
// optional blanks, and a line that delimits an enclosing multipart ends
// every part inside it.
class RawEntities
{
public:
    // A part kept as raw bytes: its path (e.g. "1.2"), its body from just after the header's empty
    // line to the entity's end, and that body's offset in the scanned bytes.
    struct Sealed {
        QByteArray path;
        QByteArray body;
        qsizetype start = 0;
    };
    // A half-open range of offsets, start included, end excluded.
    struct Range {
        qsizetype start;
        qsizetype end;
    };

    // Only a reference to the bytes is kept, so they must outlive this object; the whole text is
    // scanned as entity "1" inside no multipart.
    explicit RawEntities(const QByteArray& bytes)
        : m_bytes(bytes)
    {
        scan(0, bytes.size(), "1", {});
    }

    const QList<Sealed>& sealed() const { return m_sealed; }
    // Every entity found, in order: its path, and "multipart" for one whose
    // delimiters were found, else "leaf" (sealed ones "sealed").
    const QList<QByteArray>& structure() const { return m_structure; }
    // The header blocks of the entities outside sealed parts.
    const QList<Range>& headers() const { return m_headers; }
    // The bodies of the multiparts in which no delimiter opens a part: no
    // MIME reader finds anything in them, and no encoding may wrap them.
    const QList<Range>& opaque() const { return m_opaque; }

private:
    struct Line {
        qsizetype start;
        qsizetype next;
        QByteArray text; // without its line end
    };

    // A line from at up to its LF or up to end; next is just past the LF, or end when no LF falls
    // before end. For "ab\r\ncd" at 0 the text is "ab" and next is 4.
    Line lineAt(qsizetype at, qsizetype end) const
    {
        qsizetype lf = m_bytes.indexOf('\n', at);
        if (lf < 0 || lf >= end)
            lf = end;
        QByteArray text = m_bytes.mid(at, lf - at);
        if (text.endsWith('\r'))
            text.chop(1);
        return {at, lf < end ? lf + 1 : end, text};
    }

    // The boundary of stack that the line delimits, the innermost first:
    // its index from the end and whether it closes; -1 when none.
    static int delimits(const QByteArray& line, const QList<QByteArray>& stack, bool& close)
    {
        // The innermost boundary is last in stack, so it is tried first; a match returns 0 for it,
        // 1 for its parent, and so on.
        for (qsizetype i = stack.size() - 1; i >= 0; --i) {
            const QByteArray dashes = "--" + stack.at(i);
            if (!line.startsWith(dashes))
                continue;
            QByteArray rest = line.mid(dashes.size());
            close = rest.startsWith("--");
            if (close)
                rest = rest.mid(2);
            // After the boundary and an optional "--" only spaces, tabs or a CR may follow;
            // trimmed() would also drop LF, VT and FF, so those are refused by hand. With stack
            // {"A","B"}, "--A--" returns 1 with close set.
            if (rest.trimmed().isEmpty() && !rest.contains('\n') && !rest.contains('\v') && !rest.contains('\f'))
                return int(stack.size() - 1 - i);
            // A prefix that fails, such as "--AB" against boundary "A", must not leave close set
            // for the next boundary tried.
            close = false;
        }
        return -1;
    }

    // The first ";"-separated piece after the type whose name (compared lowercased, so name must
    // be lowercase) matches; a quoted value is cut at its next quote, and with no closing quote
    // Qt's mid with a negative length keeps the rest.
    static QByteArray parameter(const QByteArray& value, const QByteArray& name)
    {
        for (const QByteArray& piece : value.split(';').mid(1)) {
            const qsizetype equals = piece.indexOf('=');
            if (equals < 0 || piece.left(equals).trimmed().toLower() != name)
                continue;
            QByteArray found = piece.mid(equals + 1).trimmed();
            if (found.startsWith('"'))
                found = found.mid(1, found.indexOf('"', 1) - 1);
            return found;
        }
        return {};
    }

    // Records the entity's header range and structure entry, then by its type keeps it sealed,
    // stops at a leaf, or splits a multipart body at its delimiter lines and recurses into each
    // part with a numbered path.
    void scan(qsizetype start, qsizetype end, const QByteArray& path, const QList<QByteArray>& stack)
    {
        // The header block: fields unfolded, the last Content-Type ruling.
        QByteArray type;
        QByteArray encoding;
        QByteArray field;
        qsizetype at = start;
        qsizetype body = -1;
        // Folds the gathered field into type or encoding when its name matches; a later
        // Content-Type replaces an earlier one.
        const auto take = [&]() {
            // GMime reads a field's value up to a NUL.
            if (field.contains('\0'))
                field.truncate(field.indexOf('\0'));
            const qsizetype colon = field.indexOf(':');
            const QByteArray name = field.left(colon).trimmed().toLower();
            if (colon > 0 && name == "content-type")
                type = field.mid(colon + 1).trimmed();
            if (colon > 0 && name == "content-transfer-encoding")
                encoding = field.mid(colon + 1).trimmed().toLower();
            field.clear();
        };
        while (at < end) {
            const Line line = lineAt(at, end);
            bool close = false;
            // The first line that is empty once its CR is dropped ends the header block; the body
            // starts past its line end.
            if (line.text.isEmpty() && line.next > line.start) {
                body = line.next;
                break;
            }
            // A delimiter line of an enclosing multipart ends the entity at once: nothing of it is
            // recorded.
            if (delimits(line.text, stack, close) >= 0)
                return;
            // A continuation line is joined without its line end, keeping its leading blank.
            if (line.text.startsWith(' ') || line.text.startsWith('\t'))
                field += line.text;
            else {
                take();
                field = line.text;
            }
            at = line.next;
        }
        // The last field is still pending, whether the block ended at an empty line or at the
        // range's end.
        take();
        // With an empty line the header range includes it; without one the header runs to the
        // range's end and there is no body.
        m_headers.append({start, body < 0 ? at : body});
        // The entity's index is kept because recursion appends its children after it, and its kind
        // may be changed below.
        const qsizetype entity = m_structure.size();
        m_structure.append(path + " leaf");
        if (body < 0)
            return;
        // Qt 6's left(-1) is empty: a type without parameters is all type.
        const qsizetype semicolon = type.indexOf(';');
        // "Multipart/Mixed; boundary=x" gives "multipart/mixed"; "text/plain" stays as it is.
        const QByteArray mime = (semicolon < 0 ? type : type.left(semicolon)).trimmed().toLower();
        // An attached message that is not base64, quoted-printable or uuencoded lies in the bytes
        // as raw lines, so it is kept whole and not descended into.
        if (mime == "message/rfc822" && encoding != "base64" && encoding != "quoted-printable"
            && encoding != "x-uuencode") {
            m_sealed.append({path, m_bytes.mid(body, end - body), body});
            m_structure[entity] = path + " sealed";
            return;
        }
        // A multipart without a boundary parameter stays a leaf, as does any other type.
        const QByteArray boundary = parameter(type, "boundary");
        if (!mime.startsWith("multipart/") || boundary.isEmpty())
            return;
        // Signed and encrypted bodies are kept whole, never split into parts.
        if (mime == "multipart/signed" || mime == "multipart/encrypted") {
            m_sealed.append({path, m_bytes.mid(body, end - body), body});
            m_structure[entity] = path + " sealed";
            return;
        }
        m_structure[entity] = path + " multipart";
        // Parts are split against this boundary and every enclosing one, this one last and so
        // innermost.
        QList<QByteArray> inner = stack;
        inner.append(boundary);
        // Stays -1 until the first delimiter, so the preamble before it belongs to no part.
        qsizetype partStart = -1;
        int index = 0;
        for (at = body; at < end;) {
            const Line line = lineAt(at, end);
            bool close = false;
            const int level = delimits(line.text, inner, close);
            if (level >= 0) {
                // The line end before a delimiter belongs to it.
                if (partStart >= 0) {
                    // One LF and then one CR before the delimiter are dropped: "text\r\n--b"
                    // leaves the part ending after "text".
                    qsizetype partEnd = line.start;
                    if (partEnd > partStart && m_bytes.at(partEnd - 1) == '\n')
                        --partEnd;
                    if (partEnd > partStart && m_bytes.at(partEnd - 1) == '\r')
                        --partEnd;
                    // Parts are numbered from 1 in order, as collect numbers GMime's parts.
                    scan(partStart, qMax(partStart, partEnd), path + '.' + QByteArray::number(++index), inner);
                }
                // Its own closing delimiter, or any delimiter of an enclosing multipart, ends this
                // body; what follows is epilogue or belongs to the parent.
                if (level > 0 || close) {
                    // A body that ends before any part opened holds no parts at all.
                    if (partStart < 0)
                        m_opaque.append({body, line.start});
                    return;
                }
                // The next part starts on the line after its delimiter.
                partStart = line.next;
            }
            at = line.next;
        }
        // Without a closing delimiter the last open part runs to the range's end; a body with no
        // delimiter at all is opaque.
        if (partStart >= 0)
            scan(partStart, end, path + '.' + QByteArray::number(++index), inner);
        else
            m_opaque.append({body, end});
    }

    // A reference only: the scanned bytes must outlive this object.
    const QByteArray& m_bytes;
    QList<Sealed> m_sealed;
    QList<QByteArray> m_structure;
    QList<Range> m_headers;
    QList<Range> m_opaque;
};

// One node of GMime's tree: its path, kind and type, and for a leaf whether
// it lies in a sealed part.
struct Node {
    // "1" for the top, ".n" for the n-th child and ".m" for the root of an attached message.
    QByteArray path;
    QByteArray kind;
    QByteArray type;
    bool sealed = false;
    // Borrowed from the GMime message the node was collected from; valid only while that message
    // lives.
    GMimeObject* object = nullptr;
};

// Appends nodes in pre-order, each parent before its children, with paths numbered as RawEntities
// numbers its entities.
void collect(GMimeObject* object, const QByteArray& path, bool sealed, QList<Node>& nodes)
{
    if (!object)
        return;
    // The type is lowercased so that tree comparison ignores its case.
    const GCharPtr mime(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object)));
    Node node{path, {}, QByteArray(mime.get()).toLower(), sealed, object};
    if (GMIME_IS_MULTIPART(object)) {
        node.kind = "multipart";
        nodes.append(node);
        // Every part below a signed or encrypted multipart is marked sealed, and the flag passes
        // down to all deeper levels.
        const bool seal = sealed || GMIME_IS_MULTIPART_SIGNED(object) || GMIME_IS_MULTIPART_ENCRYPTED(object);
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            collect(g_mime_multipart_get_part(multipart, i), path + '.' + QByteArray::number(i + 1), seal, nodes);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        node.kind = "message";
        nodes.append(node);
        GMimeMessage* attached = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        // The root of an attached message is always sealed, whatever lies above it.
        if (attached)
            collect(g_mime_message_get_mime_part(attached), path + ".m", true, nodes);
    } else {
        node.kind = GMIME_IS_TEXT_PART(object) ? "text" : "part";
        nodes.append(node);
    }
}

// A leaf's content with its transfer encoding undone but no charset conversion; only "text" and
// "part" nodes are passed to it, as it casts to GMimePart.
QByteArray decoded(GMimeObject* object)
{
    const GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object)))
        g_mime_data_wrapper_write_to_stream(content, stream.get());
    const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    // A part without content gives an empty array.
    return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
}

// The text of a text part as UTF-8, decoded by GMime's own filters as
// g_mime_text_part_get_text decodes it, but whole: a NUL is text too.
QByteArray gmimeText(GMimeObject* object)
{
    const GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
    // Without a charset parameter the bytes are copied unconverted; with one, the filter, held by
    // owned, converts them to UTF-8 on the way into the stream.
    GMimeFilter* filter = charset && content ? g_mime_filter_charset_new(charset, "utf-8") : nullptr;
    if (filter) {
        const GObjectPtr<GMimeFilter> owned(filter);
        const GObjectPtr<GMimeStream> filtered(g_mime_stream_filter_new(stream.get()));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter);
        g_mime_data_wrapper_write_to_stream(content, filtered.get());
        // The flush pushes out bytes the filter still holds before the buffer is read.
        g_mime_stream_flush(filtered.get());
    } else if (content) {
        g_mime_data_wrapper_write_to_stream(content, stream.get());
    }
    const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
}

// UTF-8 text, a byte order mark at its start kept as a character, as it is
// in the bytes (QString::fromUtf8 would drop it).
QString keepingByteOrderMark(const QByteArray& utf8)
{
    // With ConvertInitialBom a leading byte order mark becomes a U+FEFF character instead of being
    // skipped.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(utf8);
}

// The longest line's length with a CR before its LF not counted: "abc\r\nde" gives 3.
qsizetype longestLine(const QByteArray& bytes)
{
    qsizetype longest = 0;
    for (const QByteArray& line : bytes.split('\n'))
        longest = qMax(longest, line.endsWith('\r') ? line.size() - 1 : line.size());
    return longest;
}

// The first line-end or NUL fault with its 0-based offset: "a\nb" gives "bare LF at offset 1", and
// a CR as the last byte is bare too.
QString lineEndsProblem(const QByteArray& bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (c == '\n' && (i == 0 || bytes.at(i - 1) != '\r'))
            return QStringLiteral("bare LF at offset %1").arg(i);
        if (c == '\r' && (i + 1 == bytes.size() || bytes.at(i + 1) != '\n'))
            return QStringLiteral("bare CR at offset %1").arg(i);
        if (c == '\0')
            return QStringLiteral("NUL at offset %1").arg(i);
    }
    return {};
}

// Looks for Bcc or Resent-Bcc in the top header only.
QString blindCopyInTopHeader(const QByteArray& bytes)
{
    // The top header ends at the first CRLF CRLF; bytes that start with CRLF have an empty header,
    // and with no blank line at all every byte counts as header.
    const qsizetype end = bytes.startsWith("\r\n") ? 0 : bytes.indexOf("\r\n\r\n");
    const QByteArray header = bytes.left(end < 0 ? bytes.size() : end);
    for (const QByteArray& line : header.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // Continuation lines and lines without a colon name no field.
        if (colon < 0 || line.startsWith(' ') || line.startsWith('\t'))
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        if (name == "bcc" || name == "resent-bcc")
            return QStringLiteral("a %1 field in the top header").arg(QString::fromLatin1(name));
    }
    return {};
}

// CRLF pairs are always allowed, a lone LF only when lineEndsAllowed; any other character of
// category Cc counts, a tab and a lone CR among them, so "a\tb" holds one.
bool holdsControl(QString value, bool lineEndsAllowed)
{
    value.remove(QStringLiteral("\r\n"));
    if (lineEndsAllowed)
        value.remove(QLatin1Char('\n'));
    return std::any_of(value.cbegin(), value.cend(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

// The configured addressing of every round trip.
struct Addressing {
    // One address per role; the map owns the lists and addresses it holds.
    Addressing()
    {
        add(EmailRecipient::sender, QStringLiteral("Relay Robot <relay@quillpost.test>"));
        add(EmailRecipient::from, QStringLiteral("Archive Desk <archive@quillpost.test>"));
        add(EmailRecipient::to, QStringLiteral("Records Office <records@quillpost.test>"));
        add(EmailRecipient::cc, QStringLiteral("audit@quillpost.test"));
        add(EmailRecipient::bcc, QStringLiteral("Hidden Copy <hidden@quillpost.test>"));
    }
    // Copies are deleted so that the map is purged only once.
    ~Addressing() { EmailHelper::purgeRecipientsMap(map); }
    Addressing(const Addressing&) = delete;
    Addressing& operator=(const Addressing&) = delete;

    void add(EmailRecipient::Recipient role, const QString& text)
    {
        map.insert(role, new QList<FullEmailAddress*>{new FullEmailAddress(text)});
    }

    RecipientsMap map;
};

// True for empty input.
bool isAscii(QByteArrayView bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; });
}

// A field's text as GMime reads it: an address field as its list of names
// and addresses, Content-Type and Content-Disposition as their values and
// parameters decoded, anything else as its decoded text.
QByteArray readText(GMimeHeader* header)
{
    // Address fields are parsed and written back as a list, so two encodings of the same addresses
    // compare equal; an unparsable value gives "addresses: " and nothing after it.
    static const QList<QByteArray> addressFields{"from",
                                                 "sender",
                                                 "reply-to",
                                                 "to",
                                                 "cc",
                                                 "bcc",
                                                 "resent-from",
                                                 "resent-sender",
                                                 "resent-to",
                                                 "resent-cc",
                                                 "resent-bcc",
                                                 "resent-reply-to",
                                                 "mail-followup-to",
                                                 "disposition-notification-to"};
    const QByteArray name = QByteArray(g_mime_header_get_name(header)).toLower();
    // The raw value is unfolded before parsing, so a line break inside a field changes nothing.
    const GCharPtr unfolded(g_mime_utils_header_unfold(g_mime_header_get_raw_value(header)));
    if (addressFields.contains(name)) {
        const GObjectPtr<InternetAddressList> list(internet_address_list_parse(nullptr, unfolded.get()));
        const GCharPtr text(list ? internet_address_list_to_string(list.get(), nullptr, FALSE) : nullptr);
        return "addresses: " + QByteArray(text.get());
    }
    GMimeParamList* parameters = nullptr;
    QByteArray text;
    GObjectPtr<GMimeContentType> type;
    GObjectPtr<GMimeContentDisposition> disposition;
    if (name == "content-type") {
        type.reset(g_mime_content_type_parse(nullptr, unfolded.get()));
        const GCharPtr mime(g_mime_content_type_get_mime_type(type.get()));
        text = mime.get();
        parameters = g_mime_content_type_get_parameters(type.get());
    } else if (name == "content-disposition") {
        disposition.reset(g_mime_content_disposition_parse(nullptr, unfolded.get()));
        text = g_mime_content_disposition_get_disposition(disposition.get());
        parameters = g_mime_content_disposition_get_parameters(disposition.get());
    } else {
        // Any other field compares by GMime's decoded value.
        return g_mime_header_get_value(header);
    }
    // Parameters follow the value in their order as "; name=value", names lowercased: "text/plain;
    // charset=x; format=flowed" reads "text/plain; format=flowed".
    for (int i = 0; i < g_mime_param_list_length(parameters); ++i) {
        GMimeParam* parameter = g_mime_param_list_get_parameter_at(parameters, i);
        // A rewritten text names the character set it is written in, which
        // the check of its decoded text covers.
        if (g_ascii_strcasecmp(g_mime_param_get_name(parameter), "charset") == 0)
            continue;
        text += "; " + QByteArray(g_mime_param_get_name(parameter)).toLower() + '='
            + QByteArray(g_mime_param_get_value(parameter));
    }
    return text;
}

// Every field of the stored object whose raw text holds octets over 127 reads
// the same in the sent one, as GMime reads both: the n-th last field of its
// name (the rewrite adds its fields on top), but those named below.
QString checkHeaders(GMimeObject* stored, GMimeObject* sent, const QString& where)
{
    // Fields that the rewrite removes, and Content-Transfer-Encoding, which
    // names a re-encoded part's new encoding (its decoded bytes are checked).
    static const QList<QByteArray> removed{"bcc",
                                           "resent-bcc",
                                           "content-transfer-encoding",
                                           "return-path",
                                           "delivered-to",
                                           "x-original-to",
                                           "dkim-signature",
                                           "x-google-dkim-signature",
                                           "arc-seal",
                                           "arc-message-signature",
                                           "arc-authentication-results",
                                           "authentication-results"};
    // Both header lists are borrowed from their objects.
    GMimeHeaderList* before = g_mime_object_get_header_list(stored);
    GMimeHeaderList* after = g_mime_object_get_header_list(sent);
    // All fields of the name in list order, the name compared without case.
    const auto ofName = [](GMimeHeaderList* list, const char* name) {
        QList<GMimeHeader*> found;
        for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
            GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
            if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0)
                found.append(header);
        }
        return found;
    };
    for (int i = 0; i < g_mime_header_list_get_count(before); ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(before, i);
        const char* raw = g_mime_header_get_raw_value(header);
        const char* name = g_mime_header_get_name(header);
        // Only fields with an octet over 127 in their raw value are checked, outside the removed
        // names and every "arc-" field.
        if (!raw || isAscii(QByteArrayView(raw)) || removed.contains(QByteArray(name).toLower())
            || g_ascii_strncasecmp(name, "arc-", 4) == 0)
            continue;
        const QList<GMimeHeader*> was = ofName(before, name);
        const QList<GMimeHeader*> is = ofName(after, name);
        // Position counted from the end: the last field of a name gives 1. With two stored fields
        // of a name, the first gives 2 and is compared with the sent list's second to last.
        const qsizetype fromEnd = was.size() - was.indexOf(header);
        if (is.size() < fromEnd)
            return QStringLiteral("the %1 field of %2 is not sent").arg(QString::fromLatin1(name), where);
        if (readText(header) != readText(is.at(is.size() - fromEnd)))
            return QStringLiteral("the %1 field of %2 reads otherwise").arg(QString::fromLatin1(name), where);
    }
    return {};
}

// The fields of a header block, unfolded, each with where it ends.
QList<QPair<qsizetype, QByteArray>> unfoldedFields(const QByteArray& bytes, qsizetype start, qsizetype end)
{
    // The first member is the offset just past the field's last line end. From "A: 1\r\n b\r\n"
    // one field "A: 1 b" ending at 10 is read; empty lines are skipped, and a continuation with no
    // field before it starts a field.
    QList<QPair<qsizetype, QByteArray>> fields;
    for (qsizetype at = start; at < end;) {
        qsizetype lf = bytes.indexOf('\n', at);
        lf = lf < 0 || lf >= end ? end : lf + 1;
        QByteArray line = bytes.mid(at, lf - at);
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if ((line.startsWith(' ') || line.startsWith('\t')) && !fields.isEmpty()) {
            fields.last().first = lf;
            fields.last().second += line;
        } else if (!line.isEmpty()) {
            fields.append({lf, line});
        }
        at = lf;
    }
    return fields;
}

// Both trees must have the same nodes in the same order with equal path, kind and type. The first
// header problem of an unsealed part goes to fieldProblem unless the stored bytes held a NUL. Leaf
// content must decode the same (text may differ in line ends only), except inline text/plain or
// text/html parts the rewrite changed; those must read as the badge before the stored text, and
// their number must equal modified.
QString checkTree(GMimeMessage* stored, GMimeMessage* sent, const BadgeRenderer::Badges& badges, int modified,
                  bool repaired, QString& fieldProblem)
{
    QList<Node> before;
    QList<Node> after;
    collect(g_mime_message_get_mime_part(stored), "1", false, before);
    collect(g_mime_message_get_mime_part(sent), "1", false, after);
    if (after.size() != before.size())
        return QStringLiteral("%1 parts sent for %2 stored").arg(after.size()).arg(before.size());
    int rewritten = 0;
    for (qsizetype i = 0; i < before.size(); ++i) {
        const Node& old = before.at(i);
        const Node& now = after.at(i);
        const QString where = QString::fromLatin1(old.path + " (" + old.type + ')');
        if (now.path != old.path || now.kind != old.kind || now.type != old.type)
            return QStringLiteral("part %1 sent as %2 (%3)")
                .arg(where, QString::fromLatin1(now.path), QString::fromLatin1(now.type));
        if (!old.sealed && !repaired && fieldProblem.isEmpty())
            fieldProblem = checkHeaders(old.object, now.object, QStringLiteral("part ") + where);
        if (old.sealed || (old.kind != "text" && old.kind != "part"))
            continue;
        const bool text = old.type.startsWith("text/");
        const QByteArray was = decoded(old.object);
        const QByteArray is = decoded(now.object);
        // For a text type only the line ends may differ: CRLF against LF passes.
        if (is == was || (text && withLf(is) == withLf(was)))
            continue;
        const bool rewritable = old.kind == "text" && !g_mime_part_is_attachment(GMIME_PART(old.object))
            && (old.type == "text/plain" || old.type == "text/html");
        if (!rewritable)
            return QStringLiteral("the decoded bytes of part %1 changed").arg(where);
        const QByteArray former = gmimeText(old.object);
        // HTML gets the badge through prependHtml on its text with a leading byte order mark kept;
        // plain text gets the badge, an empty line and the stored text, compared after CRLF
        // becomes LF.
        const QByteArray expected = old.type == "text/html"
            ? EmailHelper::prependHtml(keepingByteOrderMark(former), badges.html).toUtf8()
            : badges.text.toUtf8() + "\n\n" + former;
        if (withLf(gmimeText(now.object)) != withLf(expected))
            return QStringLiteral("rewritten part %1 is not the badge and its stored text").arg(where);
        ++rewritten;
    }
    // Every changed part is counted once here, so a mismatch means the rewrite's count disagrees
    // with the parts that actually changed.
    if (rewritten != modified)
        return QStringLiteral("%1 parts rewritten, %2 counted").arg(rewritten).arg(modified);
    return {};
}

// The mailboxes of an address list's raw text (RFC 5322 section 3.4): the
// stretches between commas, colons and semicolons outside quoted strings,
// comments and angle brackets, those before a colon (group names) aside.
int mailboxCount(const QByteArray& value)
{
    // "Team: a@x, \"B, C\" <b@x>;" counts 2: "Team" ends at the colon and is dropped, "a@x" counts
    // at the comma, and the quoted comma does not split the second mailbox.
    int count = 0;
    QByteArray current;
    bool quoted = false;
    bool angle = false;
    int comment = 0;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value.at(i);
        // A backslash in a quoted string or comment takes the next character with it, so an
        // escaped quote or parenthesis changes no state.
        if ((quoted || comment > 0) && c == '\\') {
            current += c;
            if (++i < value.size())
                current += value.at(i);
            continue;
        }
        // Only separators outside quotes, comments and angle brackets end a stretch; a blank
        // stretch counts nothing.
        if (!quoted && !angle && comment == 0 && (c == ',' || c == ';' || c == ':')) {
            if (c != ':' && !current.trimmed().isEmpty())
                ++count;
            current.clear();
            continue;
        }
        current += c;
        if (quoted)
            quoted = c != '"';
        else if (comment > 0)
            comment += c == '(' ? 1 : c == ')' ? -1 : 0;
        else if (angle)
            angle = c != '>';
        else if (c == '"')
            quoted = true;
        else if (c == '(')
            comment = 1;
        else if (c == '<')
            angle = true;
    }
    // The stretch after the last separator counts too.
    return count + (current.trimmed().isEmpty() ? 0 : 1);
}

// The address fields of the top header block keep every mailbox: as many
// in the sent fields of each name as in the stored ones.
QString checkAddressCounts(const QByteArray& stored, const QByteArray& sent)
{
    // The top header is the first range RawEntities records; fields of the same name are summed,
    // e.g. two To fields of 2 and 1 mailboxes give 3.
    const auto counts = [](const QByteArray& bytes) {
        QHash<QByteArray, int> found;
        const RawEntities entities(bytes);
        if (entities.headers().isEmpty())
            return found;
        const RawEntities::Range top = entities.headers().first();
        for (const auto& field : unfoldedFields(bytes, top.start, top.end)) {
            const qsizetype colon = field.second.indexOf(':');
            const QByteArray name = field.second.left(colon).trimmed().toLower();
            if (colon > 0 && QList<QByteArray>{"from", "sender", "reply-to", "to", "cc"}.contains(name))
                found[name] += mailboxCount(field.second.mid(colon + 1));
        }
        return found;
    };
    const QHash<QByteArray, int> before = counts(stored);
    const QHash<QByteArray, int> after = counts(sent);
    // Only names found in the stored top header are compared; a name missing from the sent one
    // counts as zero.
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (after.value(it.key()) != it.value())
            return QStringLiteral("%1 addresses sent in %2 for %3 stored")
                .arg(after.value(it.key()))
                .arg(QString::fromLatin1(it.key()))
                .arg(it.value());
    }
    return {};
}

// The entities that a reader finds by the raw delimiter lines are the same
// in the stored and the sent bytes: no part appears, none goes.
QString checkStructure(const QByteArray& stored, const QByteArray& sent)
{
    // Paths and kinds are compared as whole lists, so one part added, lost or changed in kind
    // fails.
    const RawEntities before(stored);
    const RawEntities after(sent);
    if (before.structure() != after.structure())
        return QStringLiteral("the parts found by their delimiter lines changed: %1 stored, %2 sent")
            .arg(QString::fromLatin1(before.structure().join(',')), QString::fromLatin1(after.structure().join(',')));
    return {};
}

// Every sealed part of the stored bytes must be sealed at the same path in the sent ones, with its
// body equal to the stored body once every line ends in CRLF.
QString checkSealed(const QByteArray& stored, const QByteArray& sent)
{
    const RawEntities before(stored);
    const RawEntities after(sent);
    for (const RawEntities::Sealed& part : before.sealed()) {
        const auto found = std::find_if(after.sealed().cbegin(), after.sealed().cend(),
                                        [&part](const RawEntities::Sealed& now) { return now.path == part.path; });
        if (found == after.sealed().cend())
            return QStringLiteral("the signed, encrypted or attached part %1 is not sent")
                .arg(QString::fromLatin1(part.path));
        if (found->body != withCrlf(part.body))
            return QStringLiteral("the signed, encrypted or attached part %1 changed")
                .arg(QString::fromLatin1(part.path));
    }
    return {};
}

} // namespace

namespace {

// A field's text without the control characters that the rewrite's repair
// takes out of a field (a NUL among them).
QByteArray withoutControls(QByteArray text)
{
    // Drops every byte below 0x20 but tab, so CR, LF and NUL go: "X: a\0b" becomes "X: ab".
    text.removeIf([](char c) { return uchar(c) < 0x20 && c != '\t'; });
    return text;
}

} // namespace

// Every octet over 127 in the sent bytes must lie in a sealed body, an opaque multipart body, or a
// header field found among the stored fields once control bytes are removed from both. Each such
// field is appended to kept, and the scan jumps past every range that holds such an octet.
QString RoundTrip::sevenBitProblem(const QByteArray& stored, const QByteArray& sent, QList<QByteArray>& kept)
{
    const RawEntities before(stored);
    QSet<QByteArray> storedFields;
    for (const RawEntities::Range& header : before.headers())
        for (const auto& field : unfoldedFields(stored, header.start, header.end))
            storedFields.insert(withoutControls(field.second));
    const RawEntities after(sent);
    for (qsizetype i = 0; i < sent.size(); ++i) {
        if (uchar(sent.at(i)) < 0x80)
            continue;
        const auto sealed = std::find_if(after.sealed().cbegin(), after.sealed().cend(), [i](const auto& part) {
            return i >= part.start && i < part.start + part.body.size();
        });
        if (sealed != after.sealed().cend()) {
            // Jumps to the body's last byte, so the loop's increment resumes right after it.
            i = sealed->start + sealed->body.size() - 1;
            continue;
        }
        const auto opaque = std::find_if(after.opaque().cbegin(), after.opaque().cend(),
                                         [i](const auto& range) { return i >= range.start && i < range.end; });
        if (opaque != after.opaque().cend()) {
            i = opaque->end - 1;
            continue;
        }
        const auto header = std::find_if(after.headers().cbegin(), after.headers().cend(),
                                         [i](const auto& range) { return i >= range.start && i < range.end; });
        if (header == after.headers().cend())
            return QStringLiteral("an octet over 127 at offset %1, outside header fields and sealed parts").arg(i);
        // The first field ending after the octet holds it; the scan then resumes after that field.
        for (const auto& field : unfoldedFields(sent, header->start, header->end)) {
            if (i < field.first) {
                if (!storedFields.contains(withoutControls(field.second)))
                    return QStringLiteral("an octet over 127 in a field that the rewrite wrote: %1")
                        .arg(QString::fromUtf8(field.second.left(80)));
                kept.append(field.second);
                i = field.first - 1;
                break;
            }
        }
    }
    return {};
}

RoundTrip::Result RoundTrip::run(const QByteArray& stored)
{
    Result result;
    // The stored bytes are parsed before the rewrite, which gets its own mutable copy in input.
    const GObjectPtr<GMimeMessage> original = plainParse(stored);

    // One rewrite serves every message, as one serves a delivery cycle.
    static const Addressing addressing;
    static MessageRewrite rewrite(addressing.map, QStringLiteral("quillpost.test"), QLocale::c());
    QByteArray input = stored;
    MessageRewrite::Result rewritten;
    try {
        rewritten = rewrite.rewrite(input);
    } catch (const Exception& e) {
        if (original)
            result.broken = QStringLiteral("rewrite refused: ") + e.detail();
        return result;
    }
    // A rewrite that succeeds on bytes GMime cannot read is a fault.
    if (!original) {
        result.broken = QStringLiteral("a message rewritten that GMime does not read");
        return result;
    }
    // A badge may hold line ends; the traced subject below may not.
    if (holdsControl(rewritten.badges.text, true) || holdsControl(rewritten.badges.html, true)) {
        result.broken = QStringLiteral("a control character in a badge value");
        return result;
    }
    result.modified = rewritten.modifiedParts;
    if (holdsControl(rewritten.subject, false)) {
        result.broken = QStringLiteral("a control character in the traced subject");
        return result;
    }
    // A refused message has no sent bytes to check.
    if (!rewritten.refusal.isEmpty()) {
        result.outcome = Outcome::Refused;
        result.refusal = rewritten.refusal;
        return result;
    }
    result.sent = rewritten.bytes.toByteArray();
    result.outcome = Outcome::Sent;
    // The first failing wire check is reported.
    for (const QString& problem : {lineEndsProblem(result.sent), blindCopyInTopHeader(result.sent)}) {
        if (!problem.isEmpty()) {
            result.broken = problem;
            return result;
        }
    }
    // 998 octets per line, line end excluded, is RFC 5322's limit.
    if (longestLine(result.sent) > 998) {
        result.broken = QStringLiteral("a line of %1 octets sent").arg(longestLine(result.sent));
        return result;
    }
    const GObjectPtr<GMimeMessage> sent = plainParse(result.sent);
    if (!sent) {
        result.broken = QStringLiteral("the bytes sent do not parse");
        return result;
    }
    // With a NUL in the stored bytes, the rewrite repairs the fields that
    // GMime read short (tested on their own): their reading changes.
    const bool repaired = stored.contains('\0');
    if (!repaired)
        result.eightBitProblem =
            checkHeaders(GMIME_OBJECT(original.get()), GMIME_OBJECT(sent.get()), QStringLiteral("the message"));
    // The checks run in order, each only while nothing is broken, so the first fault found is the
    // one reported.
    result.broken =
        checkTree(original.get(), sent.get(), rewritten.badges, result.modified, repaired, result.eightBitProblem);
    if (result.broken.isEmpty())
        result.broken = checkSealed(stored, result.sent);
    if (result.broken.isEmpty())
        result.broken = checkStructure(stored, result.sent);
    if (result.broken.isEmpty())
        result.broken = checkAddressCounts(stored, result.sent);
    // Octets over 127 are traced field by field only when the header comparisons found no problem;
    // the fields that kept them go to eightBitFields.
    if (result.eightBitProblem.isEmpty())
        result.eightBitProblem = sevenBitProblem(stored, result.sent, result.eightBitFields);
    return result;
}
