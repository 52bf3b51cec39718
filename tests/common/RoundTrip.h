#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One stored message through the program's rewrite (MessageRewrite, the
// transmission check included), then the bytes to send checked by oracles of
// their own, none of which reads the message the way the rewrite does:
// - signed and encrypted parts and attached messages go out byte for byte as
//   stored (line ends made CRLF), each found in the stored and the sent bytes
//   by its delimiter lines, with a small reader of this file;
// - GMime's plain parse (default options, no repair) of the stored and of
//   the sent bytes gives the same tree of parts, and every leaf outside a
//   sealed part keeps its decoded bytes (line ends aside for text), but a
//   rewritten text, which reads through GMime's own decoding as the badge
//   prepended to the stored text; the rewritten texts are the count reported;
// - the parts that a reader finds by their delimiter lines are the same,
//   sealed or not, in the stored and the sent bytes;
// - the address fields of the top header block (From, Sender, Reply-To, To,
//   Cc) hold as many mailboxes sent as stored, counted from their raw text;
// - no line over 998 octets (RFC 5321 section 4.5.3.1.6); CRLF line ends
//   only, no NUL; no Bcc or Resent-Bcc field in the top header block;
// - badge values and the traced subject free of control characters.
// Apart from those (eightBitProblem, out of the fuzzer's verdict: they hold
// for the stored messages of the project, not yet for every input): outside
// sealed parts, every field whose stored text holds octets over 127 reads
// the same (GMime decoding both; fields merged or repaired aside), and
// sevenBitProblem holds for the bytes sent (its small reader does not find
// parts where GMime's leniency does, a parameter after a non-ASCII blank).
// A message GMime builds nothing from, or that the rewrite refuses to send,
// is a kept file: an outcome, not a broken invariant.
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
        // A field that reads otherwise or what sevenBitProblem says of the
        // bytes sent, and the header fields,
        // unfolded, that went out as stored with octets over 127, outside
        // sealed parts.
        QString eightBitProblem;
        QList<QByteArray> eightBitFields;
    };

    static Result run(const QByteArray& stored);

    // Outside the sealed parts of sent, no octet over 127, but in a header
    // field sent as it was stored (one that no encoding makes 7-bit: an
    // address's local part, an identifier), which kept lists, unfolded, or
    // in the body of a multipart in which no delimiter opens a part.
    // Empty when it holds, else what breaks it.
    static QString sevenBitProblem(const QByteArray& stored, const QByteArray& sent, QList<QByteArray>& kept);
};
