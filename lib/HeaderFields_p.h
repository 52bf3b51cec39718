#pragma once

// Internal to libtarnlink: neither installed nor exported.

#include <QByteArray>
#include <QByteArrayView>

#include <gmime/gmime.h>

// Edits of parsed header fields that keep what the parse made of them, and
// the last touches of a header block that GMime wrote.
namespace HeaderFields {

// Sets the raw value (what follows the colon, line end included) of a
// field of headers. GMime makes the value of a Content- field the part's
// when it is set, while the parse left the last field of that name in
// force: that last field is then set again, so that it still rules.
void setRawValue(GMimeHeaderList* headers, GMimeHeader* header, const QByteArray& value);

// Makes every field of headers, parsed from bytes, one that GMime writes
// back as one field: GMime keeps a value as a C string with its line end,
// so that a NUL cuts the rest of the field and its line end, and a header
// block that ends without a line end leaves its last field open; a CR
// outside a CRLF pair, which a lax reader takes for a line end, is dropped
// from a field other than a Content- field. hasNul tells whether bytes hold
// a NUL. A sealed block (of a part that goes out as stored or not at all)
// keeps its lone CR bytes, and a NUL in one of its fields makes this false.
// changed tells whether a field was edited.
bool repair(GMimeHeaderList* headers, const QByteArray& bytes, bool hasNul, bool sealed, bool& changed);

// The name of the first field of the header block of bytes that starts at
// start and runs to its first empty line (or to end) whose stored text holds
// a NUL, as the text before its colon (the whole line, without one); null
// when none does. GMime keeps a value up to a NUL only, and the wire
// carries none (RFC 5322 section 2.2): such a field can go out neither as
// stored nor as read.
QByteArray nulFieldName(const QByteArray& bytes, qsizetype start, qsizetype end);

// Folds the lines over 998 octets of the fields of object (RFC 5322 section
// 2.1.1) where they hold white space; an unstructured field without any is
// written as encoded words when they read as the same text. True when a
// field changed.
bool foldLongLines(GMimeObject* object);

// Makes the 8-bit text of the fields of object 7-bit where its decoded text
// stays the same, as GMime reads it: RFC 2047 encoded words for unstructured
// text and the display names of address fields (RFC 2047 section 5), RFC
// 2231 for the parameters of Content-Type and Content-Disposition. Bytes
// that are not UTF-8 are encoded as GMime reads them (in its fallback
// character sets), which a reader that guesses would read the same. A field
// stays as it is when its 8-bit bytes lie where no encoding may go (a local
// part, a message identifier, a date, a trace field) or where GMime reads the
// field only leniently, or when the encoded form would not read back the
// same. True when a field changed.
bool encodeEightBit(GMimeObject* object);

// True for a Bcc or Resent-Bcc field line (RFC 5322 sections 3.6.3 and
// 3.6.6), blanks before the colon allowed as GMime allows them.
bool isBlindCopyField(const char* line, qsizetype length);

// The header block (CRLF lines, without the empty line that ends it) with
// its long lines folded and, with hideBcc, without its Bcc and Resent-Bcc
// fields; null when that leaves it as it is.
QByteArray finishBlock(QByteArrayView block, bool hideBcc);

} // namespace HeaderFields
