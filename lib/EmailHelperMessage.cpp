#include "EmailHelper.h"

#include "GObjectPtr.h"
#include "HeaderFields_p.h"
#include "LineEnds_p.h"
#include "StoredMessage_p.h"
#include "TarnlinkUtil_p.h"

#include <QFile>

#include <cstring>

using TarnlinkUtil::bundleText;
using TarnlinkUtil::fail;

namespace {

// RFC 5322 section 2.1.1.
constexpr qsizetype MaxLineLength = 998;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// True when a line opening with the delimiter of boundary holds a NUL: GMime
// reads such a line up to the NUL in some places and whole in others, so that
// what it writes back can delimit parts where the stored message had none.
bool holdsCutDelimiter(const QByteArray& bytes, const char* boundary)
{
    if (!boundary)
        return false;
    const QByteArray delimiter = QByteArray("--") + boundary;
    for (qsizetype at = bytes.indexOf(delimiter); at >= 0; at = bytes.indexOf(delimiter, at + 1)) {
        if (at > 0 && bytes.at(at - 1) != '\n')
            continue;
        qsizetype end = bytes.indexOf('\n', at);
        if (end < 0)
            end = bytes.size();
        if (memchr(bytes.constData() + at, 0, size_t(end - at)))
            return true;
    }
    return false;
}

// False when the message cannot be rebuilt as it was read (see
// HeaderFields::repair and holdsCutDelimiter). Below a signed or encrypted multipart
// or an attached message, everything is sealed.
bool repairObject(GMimeObject* object, const QByteArray& bytes, bool hasNul, bool sealed)
{
    if (!object)
        return true;
    bool changed = false;
    if (!HeaderFields::repair(g_mime_object_get_header_list(object), bytes, hasNul, sealed, changed))
        return false;
    if (GMIME_IS_MESSAGE(object))
        return repairObject(g_mime_message_get_mime_part(GMIME_MESSAGE(object)), bytes, hasNul, sealed);
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const bool sealsParts = sealed || GMIME_IS_MULTIPART_SIGNED(object) || GMIME_IS_MULTIPART_ENCRYPTED(object);
        // Not g_mime_multipart_get_boundary, which makes one up when there is
        // none: written back, a sealed multipart would then not be as stored.
        const char* boundary = g_mime_object_get_content_type_parameter(object, "boundary");
        if ((sealsParts && !boundary) || (hasNul && holdsCutDelimiter(bytes, boundary)))
            return false;
        // A multipart cut short in a part gets its close delimiter: without
        // it, the line end written after its last part would join that part's
        // content when read back (RFC 2046 section 5.1.1). Not in a sealed
        // part, which GMime writes back as it read it.
        const int parts = g_mime_multipart_get_count(multipart);
        if (parts > 0 && !sealsParts)
            multipart->write_end_boundary = TRUE;
        for (int i = 0; i < parts; ++i) {
            if (!repairObject(g_mime_multipart_get_part(multipart, i), bytes, hasNul, sealsParts))
                return false;
        }
        return true;
    }
    if (GMIME_IS_MESSAGE_PART(object))
        return repairObject(GMIME_OBJECT(g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))), bytes, hasNul,
                            true);
    return true;
}

// Where to fold the line of field that runs from start to end: before a
// blank that follows text, the last one within the limit, else the first one
// after it; -1 when there is none.
qsizetype foldPoint(const QByteArray& field, qsizetype start, qsizetype end)
{
    const auto foldable = [&field](qsizetype at) { return isBlank(field.at(at)) && !isBlank(field.at(at - 1)); };
    for (qsizetype at = qMin(start + MaxLineLength, end - 1); at > start; --at) {
        if (foldable(at))
            return at;
    }
    for (qsizetype at = start + MaxLineLength + 1; at < end; ++at) {
        if (foldable(at))
            return at;
    }
    return -1;
}

// The length of the top header block of CRLF bytes, its last CRLF included
// but not the empty line that ends it; 0 when the bytes open with that line.
qsizetype headerBlockLength(QByteArrayView bytes)
{
    if (bytes.startsWith("\r\n"))
        return 0;
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    return end < 0 ? bytes.size() : end + 2;
}

} // namespace

QByteArray EmailHelper::normalizeCrlf(QByteArray data)
{
    data.replace("\r\n", "\n");
    data.replace("\n", "\r\n");
    if (!data.endsWith("\r\n"))
        data.append("\r\n");
    return data;
}

GMimeMessage* EmailHelper::parseMessage(const QByteArray& bytes)
{
    GObjectPtr<GMimeMessage> message(StoredMessage::parse(bytes, nullptr));
    if (message
        && !repairObject(GMIME_OBJECT(message.get()), bytes,
                         memchr(bytes.constData(), 0, size_t(bytes.size())) != nullptr, false))
        return nullptr;
    return message.release();
}

GMimeMessage* EmailHelper::parseMessage(const QString& path)
{
    const QString prefix = QStringLiteral("GMimeMessage* EmailHelper::parseMessage(const QString&) -> ");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::ExistingOnly))
        fail(prefix, file.errorString());
    const QByteArray bytes = file.readAll();
    file.close();
    return parseMessage(bytes);
}

QDateTime EmailHelper::toQDateTime(GDateTime* time)
{
    if (!time)
        return {};
    const qint64 secs = g_date_time_to_unix(time);
    const int offset = int(g_date_time_get_utc_offset(time) / G_TIME_SPAN_SECOND);
    // A fixed offset rather than QTimeZone(int), which refuses offsets beyond
    // 14 hours that a Date field may still carry.
    if (offset == 0)
        return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
    return QDateTime::fromSecsSinceEpoch(secs, Qt::OffsetFromUTC, offset);
}

QDateTime EmailHelper::emailTimestamp(GMimeMessage* message)
{
    if (!message)
        return {};
    if (GDateTime* date = g_mime_message_get_date(message))
        return toQDateTime(date);
    const char* raw = g_mime_object_get_header(GMIME_OBJECT(message), "Date");
    if (!raw || !*raw)
        return {};
    const GDateTimePtr decoded(g_mime_utils_header_decode_date(raw));
    return toQDateTime(decoded.get());
}

QString EmailHelper::emailSubject(GMimeMessage* message)
{
    const char* subject = g_mime_message_get_subject(message);
    return subject ? QString::fromUtf8(subject, qsizetype(strlen(subject))) : QString();
}

void EmailHelper::removeNamedHeaders(GMimeObject* object, const char* name)
{
    while (g_mime_object_remove_header(object, name)) {
    }
}

QByteArray EmailHelper::stripBcc(const QByteArray& data)
{
    const qsizetype headerEnd = data.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return data;
    // The second CRLF of the blank line and the body are copied as they are.
    const qsizetype bodyStart = headerEnd + 2;

    QByteArray output;
    output.reserve(data.size());
    const char* bytes = data.constData();
    bool skip = false;
    qsizetype lineStart = 0;
    while (lineStart < bodyStart) {
        const qsizetype lineEnd = data.indexOf("\r\n", lineStart) + 2;
        const char first = bytes[lineStart];
        // RFC 5322 section 2.2.3: a line opening with white space continues the field above.
        if (first != ' ' && first != '\t')
            skip = lineEnd - lineStart >= 4 && qstrnicmp(bytes + lineStart, "bcc:", 4) == 0;
        if (!skip)
            output.append(bytes + lineStart, lineEnd - lineStart);
        lineStart = lineEnd;
    }
    output.append(bytes + bodyStart, data.size() - bodyStart);
    return output;
}

QByteArray EmailHelper::serialize(GMimeMessage* message, bool hideBcc)
{
    const GByteArrayPtr buffer(g_byte_array_new());
    return serialize(message, hideBcc, buffer.get()).toByteArray();
}

QByteArrayView EmailHelper::serialize(GMimeMessage* message, bool hideBcc, GByteArray* buffer)
{
    g_byte_array_set_size(buffer, 0);
    {
        const GMimeFormatOptionsPtr options(g_mime_format_options_new());
        g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
        const GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(buffer));
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
        // GMime ends the preamble of a multipart (the "This is a multi-part
        // message in MIME format." line) with a bare LF even in DOS format,
        // and RFC 5321 section 2.3.8 forbids bare LF on the wire: a unix2dos
        // filter completes it while leaving every CRLF as it is.
        const GObjectPtr<GMimeStream> crlf(g_mime_stream_filter_new(stream.get()));
        const GObjectPtr<GMimeFilter> unix2dos(g_mime_filter_unix2dos_new(FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(crlf.get()), unix2dos.get());
        // GMime's hidden headers would hide the fields of every header
        // block, those of an attached message included: only the top block
        // loses its blind copies, below.
        g_mime_object_write_to_stream(GMIME_OBJECT(message), options.get(), crlf.get());
        g_mime_stream_flush(crlf.get());
    }
    char* data = reinterpret_cast<char*>(buffer->data);
    const QByteArrayView bytes(data, qsizetype(buffer->len));

    // The header block is written again only when a field goes or is folded;
    // the body stays where GMime wrote it.
    const qsizetype headerLength = headerBlockLength(bytes);
    const QByteArray header = HeaderFields::finishBlock(bytes.first(headerLength), hideBcc);
    if (header.isNull())
        return bytes;
    if (header.size() <= headerLength) {
        // The new header block ends where the old one did.
        char* start = data + headerLength - header.size();
        memcpy(start, header.constData(), size_t(header.size()));
        return QByteArrayView(start, bytes.size() - (start - data));
    }
    // Folding made it longer: the body moves up.
    const qsizetype bodyLength = bytes.size() - headerLength;
    g_byte_array_set_size(buffer, guint(header.size() + bodyLength));
    data = reinterpret_cast<char*>(buffer->data);
    memmove(data + header.size(), data + headerLength, size_t(bodyLength));
    memcpy(data, header.constData(), size_t(header.size()));
    return QByteArrayView(data, qsizetype(buffer->len));
}

void EmailHelper::checkTransmittable(const QByteArray& bytes)
{
    const QString prefix = QStringLiteral("void EmailHelper::checkTransmittable(const QByteArray&) -> ");
    if (memchr(bytes.constData(), 0, size_t(bytes.size())) || LineEnds::holdLoneCr(bytes)
        || LineEnds::holdLoneLf(bytes))
        fail(prefix, bundleText("UntransmittableMessage"));

    const qsizetype headerLength = headerBlockLength(bytes);
    for (qsizetype lineStart = 0; lineStart < headerLength;) {
        qsizetype lineEnd = bytes.indexOf("\r\n", lineStart);
        if (lineEnd < 0 || lineEnd > headerLength)
            lineEnd = headerLength;
        if (!isBlank(bytes.at(lineStart))
            && HeaderFields::isBlindCopyField(bytes.constData() + lineStart, lineEnd - lineStart))
            fail(prefix, bundleText("BlindCopyInHeader"));
        lineStart = lineEnd + 2;
    }
}

QByteArray EmailHelper::foldLongHeaderLines(const QByteArray& field)
{
    QByteArray folded;
    qsizetype lineStart = 0;
    while (lineStart < field.size()) {
        qsizetype lineEnd = field.indexOf('\n', lineStart);
        lineEnd = lineEnd < 0 ? field.size() : lineEnd + 1;
        qsizetype contentEnd = lineEnd;
        while (contentEnd > lineStart && (field.at(contentEnd - 1) == '\n' || field.at(contentEnd - 1) == '\r'))
            --contentEnd;
        if (contentEnd - lineStart <= MaxLineLength) {
            if (!folded.isNull())
                folded.append(field.constData() + lineStart, lineEnd - lineStart);
            lineStart = lineEnd;
            continue;
        }
        if (folded.isNull()) {
            folded.reserve(field.size() + field.size() / MaxLineLength * 2 + 2);
            folded.append(field.constData(), lineStart);
        }
        // Fold before the last blank that keeps the line within the limit and
        // leaves text on it; failing that, before the first blank after it.
        // A fold that cannot shorten what follows is not made.
        qsizetype start = lineStart;
        while (contentEnd - start > MaxLineLength) {
            const qsizetype fold = foldPoint(field, start, contentEnd);
            if (fold < 0 || (contentEnd - fold > MaxLineLength && foldPoint(field, fold, contentEnd) < 0))
                break;
            folded.append(field.constData() + start, fold - start);
            folded.append("\r\n");
            start = fold;
        }
        folded.append(field.constData() + start, lineEnd - start);
        lineStart = lineEnd;
    }
    return folded.isNull() ? field : folded;
}
