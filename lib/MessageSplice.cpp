#include "MessageSplice_p.h"

#include "LineEnds_p.h"
#include "TarnlinkUtil_p.h"

#include <QHash>

#include <algorithm>
#include <cstring>

using TarnlinkUtil::bundleText;

namespace {

// GMime's linear white space after a delimiter (RFC 2046 section 5.1.1: transport padding).
bool isPadding(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether the line (without its LF) is prefix followed by padding only.
bool delimits(const char* line, qsizetype length, QByteArrayView prefix)
{
    if (length < prefix.size() || memcmp(line, prefix.data(), size_t(prefix.size())) != 0)
        return false;
    return std::all_of(line + prefix.size(), line + length, isPadding);
}

// Whether stored, its line ends made CRLF, is what wire holds at its start;
// afterCr: the byte before the start of wire is a CR.
bool sameAsStored(QByteArrayView wire, QByteArrayView stored, bool afterCr)
{
    const char* in = stored.data();
    const char* const end = in + stored.size();
    const char* out = wire.data();
    const char* const outEnd = out + wire.size();
    while (in < end) {
        const char* lf = static_cast<const char*>(memchr(in, '\n', size_t(end - in)));
        const char* stop = lf ? lf : end;
        const qsizetype length = stop - in;
        if (outEnd - out < length || memcmp(out, in, size_t(length)) != 0)
            return false;
        out += length;
        if (!lf)
            break;
        const bool paired = lf == stored.data() ? afterCr : lf[-1] == '\r';
        if (!paired) {
            if (out == outEnd || *out != '\r')
                return false;
            ++out;
        }
        if (out == outEnd || *out != '\n')
            return false;
        ++out;
        in = lf + 1;
    }
    return true;
}

bool endsWithCr(const GByteArray* out)
{
    return out->len > 0 && out->data[out->len - 1] == '\r';
}

QByteArrayView bytesOf(const GByteArray* array)
{
    return QByteArrayView(reinterpret_cast<const char*>(array->data), qsizetype(array->len));
}

} // namespace

MessageSplice::MessageSplice(const QByteArray& stored)
    : m_data(stored.constData())
    , m_size(stored.size())
    , m_bodyStart(m_size)
    , m_scratch(g_byte_array_new())
{
    // The header block ends at the first empty line, as GMime reads it at
    // the top, where no boundary can end it.
    for (qsizetype at = 0; at < m_size;) {
        const char* lf = static_cast<const char*>(memchr(m_data + at, '\n', size_t(m_size - at)));
        const qsizetype end = lf ? lf - m_data : m_size;
        if (end == at || (end == at + 1 && m_data[at] == '\r')) {
            m_bodyStart = lf ? end + 1 : m_size;
            break;
        }
        at = end + 1;
    }
}

qsizetype MessageSplice::lineStart(qsizetype at) const
{
    if (at <= 0)
        return 0;
    const void* lf = memrchr(m_data, '\n', size_t(at));
    return lf ? static_cast<const char*>(lf) - m_data + 1 : 0;
}

// As GMime's parser reads a line: one CR before the LF aside, "--" and a
// boundary of the multiparts around, the innermost first, its close
// delimiter before its delimiter, then padding only.
MessageSplice::Delimiter MessageSplice::delimiterAt(qsizetype lineBegin, qsizetype lineEnd,
                                                    const QList<BodyWalk::Level>& path) const
{
    const char* line = m_data + lineBegin;
    qsizetype length = lineEnd - lineBegin;
    if (length > 0 && line[length - 1] == '\r')
        --length;
    if (length < 2 || line[0] != '-' || line[1] != '-')
        return {};
    for (qsizetype i = path.size() - 1; i >= 0; --i) {
        const QByteArray& delimiter = path.at(i).delimiter;
        if (delimiter.isEmpty())
            continue;
        const int level = int(path.size() - 1 - i);
        if (length >= delimiter.size() + 2 && delimits(line, length, delimiter + "--"))
            return {level, true};
        if (delimits(line, length, delimiter))
            return {level, false};
    }
    return {};
}

// Just after the delimiter line that opens the object: the nearest line above
// its first field (or its content) that delimits a part. Only lines that
// GMime dropped from its header block lie between. -1 when that line is not
// the delimiter of its own multipart.
qsizetype MessageSplice::entityStart(const BodyWalk::Place& place) const
{
    if (place.path.isEmpty())
        return 0;
    if (place.anchor < m_bodyStart || place.anchor > m_size)
        return -1;
    for (qsizetype at = lineStart(place.anchor); at > m_bodyStart;) {
        const qsizetype previous = lineStart(at - 1);
        const Delimiter delimiter = delimiterAt(previous, at - 1, place.path);
        if (delimiter.level >= 0)
            return delimiter.level == 0 && !delimiter.close ? at : -1;
        at = previous;
    }
    return -1;
}

// Just after the empty line that ends the object's header block; -1 when a
// delimiter or the end comes first (the part has no body).
qsizetype MessageSplice::headerBlockEnd(const BodyWalk::Place& place) const
{
    if (GMIME_IS_PART(place.object))
        return place.contentStart;
    if (place.lastField < 0 || place.lastField > m_size)
        return -1;
    for (qsizetype at = lineStart(place.lastField); at < m_size;) {
        const char* lf = static_cast<const char*>(memchr(m_data + at, '\n', size_t(m_size - at)));
        const qsizetype end = lf ? lf - m_data : m_size;
        if (end == at || (end == at + 1 && m_data[at] == '\r'))
            return lf ? end + 1 : -1;
        if (delimiterAt(at, end, place.path).level >= 0)
            return -1;
        at = end + 1;
    }
    return -1;
}

// Where the stored form of the object at path ends: at the delimiter line that
// opens the next part of its multipart, else where that multipart ends. The
// last part of a multipart thus takes its close delimiter and epilogue along.
qsizetype MessageSplice::endOf(const QList<BodyWalk::Level>& path) const
{
    if (path.isEmpty())
        return m_size;
    const BodyWalk::Level& level = path.last();
    const QList<BodyWalk::Level> parent = path.first(path.size() - 1);
    for (int next = level.index + 1; next < g_mime_multipart_get_count(level.multipart); ++next) {
        QList<BodyWalk::Level> siblingPath = parent;
        siblingPath.append({level.multipart, next, level.delimiter});
        const BodyWalk::Place sibling =
            BodyWalk::placeOf(g_mime_multipart_get_part(level.multipart, next), siblingPath);
        if (sibling.anchor < 0)
            continue;
        const qsizetype start = entityStart(sibling);
        if (start > 0)
            return lineStart(start - 1);
    }
    return endOf(parent);
}

// The start of the delimiter line that ends the leaf's content, or the end
// of the bytes. What lies between the content and that line is the line end
// that belongs to the delimiter, as GMime reads it: it drops two bytes before
// a delimiter line that ends with CRLF, whatever they are.
qsizetype MessageSplice::delimiterAfter(const BodyWalk::Place& place) const
{
    if (place.contentEnd < 0 || place.contentEnd > m_size)
        return -1;
    // The first lines that start within the two bytes after the content.
    for (qsizetype at = lineStart(place.contentEnd); at <= place.contentEnd + 2 && at < m_size;) {
        const char* lf = static_cast<const char*>(memchr(m_data + at, '\n', size_t(m_size - at)));
        const qsizetype end = lf ? lf - m_data : m_size;
        if (at >= place.contentEnd && delimiterAt(at, end, place.path).level >= 0)
            return at;
        at = end + 1;
    }
    return place.contentEnd == m_size ? m_size : -1;
}

qsizetype MessageSplice::nextDelimiter(qsizetype at, const QList<BodyWalk::Level>& path, Delimiter& found,
                                       qsizetype& lineEnd) const
{
    while (at < m_size) {
        const char* lf = static_cast<const char*>(memchr(m_data + at, '\n', size_t(m_size - at)));
        const qsizetype end = lf ? lf - m_data : m_size;
        found = delimiterAt(at, end, path);
        if (found.level >= 0) {
            lineEnd = lf ? end + 1 : m_size;
            return at;
        }
        at = end + 1;
    }
    return -1;
}

MessageSplice::Range MessageSplice::faceRange(const BodyWalk::Face& face) const
{
    auto* multipart = GMIME_MULTIPART(face.place.object);
    const char* boundary = g_mime_object_get_content_type_parameter(face.place.object, "boundary");
    const int parts = g_mime_multipart_get_count(multipart);
    if (!boundary || parts == 0)
        return {};
    QList<BodyWalk::Level> inner = face.place.path;
    inner.append({multipart, 0, QByteArray("--") + boundary});
    Range range;
    Delimiter delimiter;
    qsizetype lineEnd = -1;
    if (face.preamble) {
        range.start = face.place.path.isEmpty() ? m_bodyStart : headerBlockEnd(face.place);
        if (range.start < 0)
            return {};
        range.end = nextDelimiter(range.start, inner, delimiter, lineEnd);
        if (range.end < 0 || delimiter.level != 0 || delimiter.close)
            return {};
    } else {
        inner.last().index = parts - 1;
        const BodyWalk::Place last = BodyWalk::placeOf(g_mime_multipart_get_part(multipart, parts - 1), inner);
        const qsizetype lastStart = last.anchor < 0 ? -1 : entityStart(last);
        if (lastStart < 0 || nextDelimiter(lastStart, inner, delimiter, lineEnd) < 0 || delimiter.level != 0
            || !delimiter.close)
            return {};
        range.start = lineEnd;
        range.end = qMax(range.start, endOf(face.place.path));
    }
    // What the parser kept of it: LF line ends, without the line end that
    // belongs to the delimiter after it.
    const char* read =
        face.preamble ? g_mime_multipart_get_prologue(multipart) : g_mime_multipart_get_epilogue(multipart);
    QByteArray stored(m_data + range.start, range.end - range.start);
    stored.replace("\r\n", "\n");
    if (!read || (stored != read && !(stored.endsWith('\n') && stored.chopped(1) == read)))
        return {};
    return range;
}

MessageSplice::Range MessageSplice::sealedRange(const BodyWalk::Place& place) const
{
    Range range;
    if (place.path.isEmpty()) {
        range.start = m_bodyStart;
        range.readFrom = place.anchor >= 0 && place.anchor < m_bodyStart ? place.anchor : m_bodyStart;
    } else {
        range.start = GMIME_IS_MESSAGE_PART(place.object) ? headerBlockEnd(place) : entityStart(place);
        if (range.start < 0)
            return {};
        range.readFrom = range.start;
    }
    range.end = qMax(range.start, endOf(place.path));
    // The last part of a multipart ends at its close delimiter: the
    // epilogue after it is the multipart's, not the part's, and an 8-bit
    // one is left out as any other (RFC 2046 section 5.1.1).
    if (!place.path.isEmpty()) {
        const BodyWalk::Level& level = place.path.last();
        Delimiter delimiter;
        qsizetype lineEnd = -1;
        const qsizetype close = level.index + 1 == g_mime_multipart_get_count(level.multipart)
            ? nextDelimiter(range.start, place.path, delimiter, lineEnd)
            : -1;
        if (close >= 0 && delimiter.level == 0 && delimiter.close && close <= range.end)
            range.end = close;
    }
    // A multipart that closed does not run to the end, whatever follows it.
    GMimeObject* body = place.object;
    if (GMIME_IS_MESSAGE_PART(body)) {
        GMimeMessage* attached = g_mime_message_part_get_message(GMIME_MESSAGE_PART(body));
        body = attached ? g_mime_message_get_mime_part(attached) : nullptr;
    }
    const bool closed = body && GMIME_IS_MULTIPART(body) && GMIME_MULTIPART(body)->write_end_boundary;
    range.toEnd = range.end == m_size && !closed;
    return range;
}

void MessageSplice::appendWritten(GByteArray* out, GMimeObject* object, bool whole, bool contentOnly) const
{
    g_byte_array_set_size(m_scratch.get(), 0);
    {
        const GMimeFormatOptionsPtr options(g_mime_format_options_new());
        g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
        const GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(m_scratch.get()));
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
        if (!whole) {
            g_mime_header_list_write_to_stream(g_mime_object_get_header_list(object), options.get(), stream.get());
            g_mime_stream_write_string(stream.get(), "\r\n");
        } else if (contentOnly) {
            g_mime_object_write_content_to_stream(object, options.get(), stream.get());
        } else {
            g_mime_object_write_to_stream(object, options.get(), stream.get());
        }
    }
    LineEnds::appendCrlf(out, bytesOf(m_scratch.get()), endsWithCr(out));
}

bool MessageSplice::appendHeader(GByteArray* out, const BodyWalk::Place& place, qsizetype start, qsizetype end) const
{
    GMimeHeaderList* headers = g_mime_object_get_header_list(place.object);
    const int count = g_mime_header_list_get_count(headers);
    QList<GMimeHeader*> added;
    QHash<qsizetype, GMimeHeader*> at;
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const gint64 offset = g_mime_header_get_offset(header);
        if (offset < start || offset >= end) {
            added.append(header);
            continue;
        }
        // Only a field that starts a stored line under its own name is
        // placed; any other reading is GMime's to write whole.
        const QByteArray rawName = g_mime_header_get_raw_name(header);
        const qsizetype nameEnd = qsizetype(offset) + rawName.size();
        if ((offset > 0 && m_data[offset - 1] != '\n') || nameEnd >= m_size
            || QByteArrayView(m_data + offset, rawName.size()) != rawName || m_data[nameEnd] != ':')
            return false;
        at.insert(qsizetype(offset), header);
    }
    for (const qint64 field : place.fields) {
        if (field > start && field < end && m_data[field - 1] != '\n')
            return false;
    }
    const GMimeFormatOptionsPtr options(g_mime_format_options_new());
    g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
    const auto write = [this, out, &options](GMimeHeader* header) {
        g_byte_array_set_size(m_scratch.get(), 0);
        {
            const GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(m_scratch.get()));
            g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
            g_mime_header_write_to_stream(header, options.get(), stream.get());
        }
        LineEnds::appendCrlf(out, bytesOf(m_scratch.get()), endsWithCr(out));
        if (!bytesOf(m_scratch.get()).endsWith('\n'))
            g_byte_array_append(out, reinterpret_cast<const guint8*>("\r\n"), 2);
    };
    for (qsizetype line = start; line < end;) {
        const char* lf = static_cast<const char*>(memchr(m_data + line, '\n', size_t(end - line)));
        const qsizetype next = lf ? lf - m_data + 1 : end;
        const bool empty = next - line == 1 || (next - line == 2 && m_data[line] == '\r');
        GMimeHeader* header = at.value(line);
        const bool removed = !header && place.fields.contains(line);
        if (empty) {
            for (GMimeHeader* extra : std::as_const(added))
                write(extra);
            added.clear();
            LineEnds::appendCrlf(out, QByteArrayView(m_data + line, end - line), endsWithCr(out));
            return true;
        }
        if (!header && !removed) {
            LineEnds::appendCrlf(out, QByteArrayView(m_data + line, next - line), endsWithCr(out));
            line = next;
            continue;
        }
        // The field runs over the lines that continue it (RFC 5322 section 2.2.3).
        qsizetype fieldEnd = next;
        while (fieldEnd < end && (m_data[fieldEnd] == ' ' || m_data[fieldEnd] == '\t')
               && !place.fields.contains(fieldEnd)) {
            const char* more = static_cast<const char*>(memchr(m_data + fieldEnd, '\n', size_t(end - fieldEnd)));
            fieldEnd = more ? more - m_data + 1 : end;
        }
        if (removed) {
            line = fieldEnd;
            continue;
        }
        const QByteArray rawName = g_mime_header_get_raw_name(header);
        const QByteArrayView stored(m_data + line, fieldEnd - line);
        const char* value = g_mime_header_get_raw_value(header);
        const bool same = value && stored.startsWith(rawName) && stored.size() > rawName.size()
            && stored.at(rawName.size()) == ':' && stored.sliced(rawName.size() + 1) == QByteArrayView(value);
        if (same)
            LineEnds::appendCrlf(out, stored, endsWithCr(out));
        else
            write(header);
        line = fieldEnd;
    }
    for (GMimeHeader* extra : std::as_const(added))
        write(extra);
    g_byte_array_append(out, reinterpret_cast<const guint8*>("\r\n"), 2);
    return true;
}

bool MessageSplice::appendBody(GByteArray* out, GMimeObject* top, bool topWhole, const QList<BodyWalk::Edit>& edits,
                               const QList<Range>& sealed, const QList<Range>& cuts, QString& why) const
{
    if (topWhole) {
        appendWritten(out, top, true, true);
        return true;
    }
    struct Splice {
        qsizetype start;
        qsizetype end;
        const BodyWalk::Edit* edit;
    };
    QList<Splice> splices;
    for (const BodyWalk::Edit& edit : edits) {
        if (edit.place.path.isEmpty())
            continue;
        const qsizetype start = entityStart(edit.place);
        const qsizetype end = edit.whole ? delimiterAfter(edit.place) : headerBlockEnd(edit.place);
        if (!edit.whole && end < 0)
            continue;
        if (start < 0 || end < start || end > m_size) {
            why = bundleText("UnplacedPart");
            return false;
        }
        splices.append({start, end, &edit});
    }
    // A cut is left alone where it would touch an edit or a sealed part:
    // its bytes then go out as stored.
    for (const Range& cut : cuts) {
        const auto touches = [&cut](qsizetype start, qsizetype end) { return cut.start < end && start < cut.end; };
        if (!cut.isValid() || cut.start < m_bodyStart
            || std::any_of(splices.cbegin(), splices.cend(),
                           [&touches](const Splice& splice) { return touches(splice.start, splice.end); })
            || std::any_of(sealed.cbegin(), sealed.cend(),
                           [&touches](const Range& range) { return touches(range.start, range.end); }))
            continue;
        splices.append({cut.start, cut.end, nullptr});
    }
    std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.start < b.start; });
    for (qsizetype i = 0; i < splices.size(); ++i) {
        const Splice& splice = splices.at(i);
        const bool overlaps = splice.start < m_bodyStart || (i > 0 && splice.start < splices.at(i - 1).end)
            || std::any_of(sealed.begin(), sealed.end(), [&splice](const Range& range) {
                                  return splice.start < range.end && range.start < splice.end;
                              });
        if (overlaps) {
            why = bundleText("UnplacedPart");
            return false;
        }
    }

    // Where each sealed range starts in the output, for the last check.
    QList<qsizetype> marks;
    for (const Range& range : sealed)
        marks.append(range.start);
    std::sort(marks.begin(), marks.end());
    QList<QPair<qsizetype, qsizetype>> landed;
    qsizetype copied = m_bodyStart;
    const auto copyTo = [&](qsizetype end) {
        while (!marks.isEmpty() && marks.first() <= end) {
            const qsizetype mark = qMax(marks.takeFirst(), copied);
            LineEnds::appendCrlf(out, QByteArrayView(m_data + copied, mark - copied), endsWithCr(out));
            copied = mark;
            landed.append({mark, qsizetype(out->len)});
        }
        LineEnds::appendCrlf(out, QByteArrayView(m_data + copied, end - copied), endsWithCr(out));
        copied = end;
    };
    for (const Splice& splice : std::as_const(splices)) {
        copyTo(splice.start);
        copied = splice.end;
        if (!splice.edit)
            continue;
        const BodyWalk::Place& place = splice.edit->place;
        const qsizetype headerEnd = headerBlockEnd(place);
        const guint before = out->len;
        if (headerEnd >= splice.start && headerEnd <= splice.end && place.lastField >= 0
            && appendHeader(out, place, splice.start, headerEnd)) {
            if (splice.edit->whole)
                appendWritten(out, place.object, true, true);
        } else {
            g_byte_array_set_size(out, before);
            appendWritten(out, place.object, splice.edit->whole, false);
        }
        // The line end before a delimiter belongs to it (GMime writes one
        // after each part).
        if (splice.edit->whole && splice.end < m_size)
            g_byte_array_append(out, reinterpret_cast<const guint8*>("\r\n"), 2);
    }
    copyTo(m_size);

    // The last word: each sealed part goes out as stored, line ends aside.
    for (const Range& range : sealed) {
        const auto at = std::find_if(landed.cbegin(), landed.cend(), [&range](const QPair<qsizetype, qsizetype>& mark) {
            return mark.first == range.start;
        });
        const qsizetype offset = at == landed.cend() ? -1 : at->second;
        if (offset < 0
            || !sameAsStored(bytesOf(out).sliced(offset), QByteArrayView(m_data + range.start, range.end - range.start),
                             offset > 0 && out->data[offset - 1] == '\r')) {
            why = bundleText("SealedPartChanged");
            return false;
        }
    }
    return true;
}
