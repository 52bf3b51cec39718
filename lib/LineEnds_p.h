#pragma once

// Internal to libtarnlink: neither installed nor exported.

#include <QByteArrayView>

#include <glib.h>

// Line ends outside CRLF pairs, which the wire forbids (RFC 5321 section
// 2.3.8) and lax relays take for line ends.
namespace LineEnds {

// True when bytes hold a CR that no LF follows.
bool holdLoneCr(QByteArrayView bytes);
// True when bytes hold an LF that no CR precedes.
bool holdLoneLf(QByteArrayView bytes);
// RFC 5322 section 2.1.1 and RFC 5321 section 4.5.3.1.6.
constexpr qsizetype MaxLineLength = 998;

// The offset of the first line of bytes longer than limit, its line end
// (LF, or CRLF) not counted; -1 when none is.
qsizetype longLine(QByteArrayView bytes, qsizetype limit = MaxLineLength);

// Appends bytes to out with a CR put before every LF that has none; a CR
// that no LF follows stays, for the transmission check to refuse. afterCr
// tells whether the byte before bytes, in their source, is a CR.
void appendCrlf(GByteArray* out, QByteArrayView bytes, bool afterCr = false);

} // namespace LineEnds
