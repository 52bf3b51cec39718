#pragma once

#include <QByteArrayView>

// Line ends outside CRLF pairs, which the wire forbids (RFC 5321 section
// 2.3.8) and lax relays take for line ends.
class LineEnds
{
public:
    // True when bytes hold a CR that no LF follows.
    static bool holdLoneCr(QByteArrayView bytes);
    // True when bytes hold an LF that no CR precedes.
    static bool holdLoneLf(QByteArrayView bytes);
};
