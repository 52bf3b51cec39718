#include "HeaderFields_p.h"

#include "EmailHelper.h"
#include "LineEnds_p.h"

#include <cstring>

namespace {

// RFC 5322 section 2.1.1.
constexpr qsizetype MaxLineLength = 998;
// Shorter values never need folding, whatever their name.
constexpr size_t FoldableLength = 900;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The stored value of the field at offset of the parsed bytes, from its colon
// to its end (the first line end not followed by white space); empty when the
// bytes there are not that field.
QByteArrayView storedFieldValue(const QByteArray& bytes, qint64 offset, const char* rawName)
{
    const qsizetype nameLength = qsizetype(strlen(rawName));
    if (offset < 0 || offset + nameLength >= bytes.size()
        || std::memcmp(bytes.constData() + offset, rawName, size_t(nameLength)) != 0
        || bytes.at(offset + nameLength) != ':')
        return {};
    const qsizetype start = offset + nameLength + 1;
    qsizetype end = start;
    while (true) {
        const qsizetype lineEnd = bytes.indexOf('\n', end);
        if (lineEnd < 0) {
            end = bytes.size();
            break;
        }
        end = lineEnd + 1;
        if (end == bytes.size() || !isBlank(bytes.at(end)))
            break;
    }
    return QByteArrayView(bytes.constData() + start, end - start);
}

} // namespace

void HeaderFields::setRawValue(GMimeHeaderList* headers, GMimeHeader* header, const QByteArray& value)
{
    g_mime_header_set_raw_value(header, value.constData());
    const char* name = g_mime_header_get_name(header);
    if (g_ascii_strncasecmp(name, "Content-", 8) != 0)
        return;
    for (int i = g_mime_header_list_get_count(headers) - 1; i >= 0; --i) {
        GMimeHeader* last = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(last), name) == 0) {
            if (last != header) {
                const QByteArray raw = g_mime_header_get_raw_value(last);
                g_mime_header_set_raw_value(last, raw.constData());
            }
            return;
        }
    }
}

bool HeaderFields::repair(GMimeHeaderList* headers, const QByteArray& bytes, bool hasNul, bool sealed, bool& changed)
{
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* raw = g_mime_header_get_raw_value(header);
        if (!raw)
            continue;
        const size_t length = strlen(raw);
        const bool open = length == 0 || raw[length - 1] != '\n';
        // GMime reads a Content- field twice, its type up to a CR and its
        // parameters without the CR: no text of such a field says both, and
        // it stays for the transmission check to refuse. Any other field
        // loses its lone CR bytes, as GMime reads its value.
        const bool structural = qstrnicmp(g_mime_header_get_name(header), "Content-", 8) == 0;
        const bool bareCr = !sealed && !structural && LineEnds::holdLoneCr(QByteArrayView(raw, qsizetype(length)));
        if (!open && !bareCr)
            continue;
        const QByteArrayView stored = open && hasNul
            ? storedFieldValue(bytes, g_mime_header_get_offset(header), g_mime_header_get_raw_name(header))
            : QByteArrayView();
        if (sealed && stored.contains('\0'))
            return false;
        // The parts were built from what GMime read of a Content- field, up
        // to a NUL: that reading stays, so that the structure sent is the one
        // read. Any other field gets back what followed the NUL.
        QByteArray value;
        if (!structural)
            value = stored.toByteArray().removeIf([](char c) { return c == '\0'; });
        if (value.isEmpty())
            value = QByteArray(raw, qsizetype(length));
        for (qsizetype at = bareCr ? value.indexOf('\r') : -1; at >= 0; at = value.indexOf('\r', at)) {
            if (at + 1 == value.size() || value.at(at + 1) != '\n')
                value.remove(at, 1);
            else
                ++at;
        }
        if (!value.endsWith('\n'))
            value.append('\n');
        setRawValue(headers, header, value);
        changed = true;
    }
    return true;
}

bool HeaderFields::foldLongLines(GMimeObject* object)
{
    bool changed = false;
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* raw = g_mime_header_get_raw_value(header);
        if (!raw || strlen(raw) < FoldableLength)
            continue;
        const QByteArray name = g_mime_header_get_raw_name(header);
        const QByteArray field = name + ':' + raw;
        const QByteArray folded = EmailHelper::foldLongHeaderLines(field);
        if (folded.size() != field.size()) {
            setRawValue(headers, header, folded.mid(name.size() + 1));
            changed = true;
        }
    }
    return changed;
}

bool HeaderFields::isBlindCopyField(const char* line, qsizetype length)
{
    const char* colon = static_cast<const char*>(memchr(line, ':', size_t(length)));
    if (!colon)
        return false;
    qsizetype nameLength = colon - line;
    while (nameLength > 0 && isBlank(line[nameLength - 1]))
        --nameLength;
    return (nameLength == 3 && qstrnicmp(line, "bcc", 3) == 0)
        || (nameLength == 10 && qstrnicmp(line, "resent-bcc", 10) == 0);
}

QByteArray HeaderFields::finishBlock(QByteArrayView block, bool hideBcc)
{
    const char* data = block.data();
    const qsizetype length = block.size();
    QByteArray finished;
    qsizetype fieldStart = 0;
    while (fieldStart < length) {
        // A field runs to the first CRLF that no blank follows (RFC 5322 section 2.2.3).
        qsizetype fieldEnd = fieldStart;
        do {
            const qsizetype lineEnd = block.indexOf("\r\n", fieldEnd);
            fieldEnd = lineEnd < 0 || lineEnd + 2 > length ? length : lineEnd + 2;
        } while (fieldEnd < length && isBlank(data[fieldEnd]));
        const QByteArray field = QByteArray::fromRawData(data + fieldStart, fieldEnd - fieldStart);
        const bool dropped = hideBcc && isBlindCopyField(field.constData(), field.size());
        const QByteArray folded = dropped ? QByteArray() : EmailHelper::foldLongHeaderLines(field);
        if (finished.isNull() && (dropped || folded.size() != field.size())) {
            finished.reserve(length + length / MaxLineLength * 2 + 2);
            finished.append(data, fieldStart);
        }
        if (!finished.isNull() && !dropped)
            finished.append(folded);
        fieldStart = fieldEnd;
    }
    return finished;
}
