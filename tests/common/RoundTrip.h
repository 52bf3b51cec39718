#pragma once

#include <QByteArray>
#include <QString>

// One stored message through the resend rewrite, as the program does it:
// parse, the message's own addressing, badges, resent block, badges prepended,
// serialised for the wire; then the bytes sent are parsed again and checked
// against what makes the copy faithful:
// - the same tree of MIME leaves (types and order);
// - every leaf outside a rewritten part keeps its decoded bytes (line ends
//   aside for text), and every leaf of a signed, encrypted or attached
//   message its stored form (line ends aside: they become CRLF on the wire);
// - every rewritten part reads as the badge prepended to its former text, and
//   the number of rewritten parts is the count reported;
// - no line over 998 octets when the stored message had none;
// - CRLF line ends only, no NUL;
// - no Bcc or Resent-Bcc field in the top header block;
// - signed and encrypted parts, and attached messages, byte for byte as
//   stored (in CRLF form), each found by the positions the parser recorded of
//   its own parts, never by a search for its boundary;
// - badge values and the traced subject free of control characters.
// A message the parser refuses, or that the rewrite refuses to send, is a
// kept file: an outcome, not a broken invariant.
class RoundTrip
{
public:
    enum class Outcome { Unparsable, Refused, Sent };

    struct Result {
        Outcome outcome = Outcome::Unparsable;
        // The first invariant broken; empty when all hold.
        QString broken;
        // The reason of a refusal.
        QString refusal;
        QByteArray sent;
        int modified = 0;
    };

    static Result run(const QByteArray& stored);
};
