#include "EmailHelper.h"

#include "GObjectPtr.h"
#include "TarnlinkUtil_p.h"

#include <QFile>

using TarnlinkUtil::fail;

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
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.constData(), size_t(bytes.size())));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return g_mime_parser_construct_message(parser.get(), nullptr);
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
    return subject ? QString::fromUtf8(subject) : QString();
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
    const GMimeFormatOptionsPtr options(g_mime_format_options_new());
    g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
    if (hideBcc) {
        g_mime_format_options_add_hidden_header(options.get(), "Resent-Bcc");
        g_mime_format_options_add_hidden_header(options.get(), "Bcc");
    }
    const GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    // GMime ends the preamble of a multipart (the "This is a multi-part
    // message in MIME format." line) with a bare LF even in DOS format, and
    // RFC 5321 section 2.3.8 forbids bare LF on the wire: a unix2dos filter
    // completes it while leaving every CRLF as it is.
    const GObjectPtr<GMimeStream> crlf(g_mime_stream_filter_new(stream.get()));
    const GObjectPtr<GMimeFilter> unix2dos(g_mime_filter_unix2dos_new(FALSE));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(crlf.get()), unix2dos.get());
    g_mime_object_write_to_stream(GMIME_OBJECT(message), options.get(), crlf.get());
    g_mime_stream_flush(crlf.get());
    const GByteArray* written = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char*>(written->data), qsizetype(written->len));
}
