/*
 * Finds line ends that are not CRLF pairs, measures lines against a length limit, and copies bytes
 * with a CR added before each unpaired LF. Each function jumps from one CR or LF to the next with
 * memchr, bounded by the end pointer. appendCrlf can be fed a source in pieces: afterCr carries
 * the last byte of the previous piece.
 */
#include "LineEnds_p.h"

#include <cstring>

// An empty view may hold a null pointer, which memchr must not be given.

bool LineEnds::holdLoneCr(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return false;
    const char* const end = bytes.data() + bytes.size();
    for (const char* cr = bytes.data(); (cr = static_cast<const char*>(memchr(cr, '\r', size_t(end - cr)))); ++cr) {
        // A CR as the last byte counts as lone, since nothing after it is seen.
        if (cr + 1 == end || cr[1] != '\n')
            return true;
    }
    return false;
}

qsizetype LineEnds::longLine(QByteArrayView bytes, qsizetype limit)
{
    const char* const start = bytes.data();
    const char* const end = start + bytes.size();
    for (const char* line = start; line < end;) {
        const char* lf = static_cast<const char*>(memchr(line, '\n', size_t(end - line)));
        const char* stop = lf ? lf : end;
        // The CR of a CRLF is not counted: "ab\r\n" with limit 2 gives length 2, not too long.
        const qsizetype length = stop - line - (stop > line && stop[-1] == '\r' ? 1 : 0);
        if (length > limit)
            return line - start;
        line = stop + 1;
    }
    return -1;
}

bool LineEnds::holdLoneLf(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return false;
    const char* const start = bytes.data();
    const char* const end = start + bytes.size();
    for (const char* lf = start; (lf = static_cast<const char*>(memchr(lf, '\n', size_t(end - lf)))); ++lf) {
        if (lf == start || lf[-1] != '\r')
            return true;
    }
    return false;
}

void LineEnds::appendCrlf(GByteArray* out, QByteArrayView bytes, bool afterCr)
{
    if (bytes.isEmpty())
        return;
    const char* copied = bytes.data();
    const char* const end = copied + bytes.size();
    for (const char* lf = copied; (lf = static_cast<const char*>(memchr(lf, '\n', size_t(end - lf)))); ++lf) {
        // The byte before the first position lies outside the view, so afterCr decides it.
        const bool paired = lf == bytes.data() ? afterCr : lf[-1] == '\r';
        if (paired)
            continue;
        g_byte_array_append(out, reinterpret_cast<const guint8*>(copied), guint(lf - copied));
        g_byte_array_append(out, reinterpret_cast<const guint8*>("\r"), 1);
        // Restarting at the LF copies it with the next chunk, after the inserted CR.
        copied = lf;
    }
    g_byte_array_append(out, reinterpret_cast<const guint8*>(copied), guint(end - copied));
}
