#pragma once

#include "kelvo_export.h"

#include <QChar>
#include <QString>

namespace Text {

// The label, a blank, then the fill character up to width characters
// (leftAligned), or the fill, a blank and the label. A label that leaves
// no room is returned as it is, never cut.
KELVO_EXPORT QString justifyLabel(const QString& label, int width, bool leftAligned = true,
                                  QChar fill = QLatin1Char('.'));

// The RFC 2047 form of a display name. A name of printable ASCII is
// returned unchanged; any other is written as UTF-8 encoded words of at
// most 75 characters: "B" encoding, or "Q" encoding when alternate.
KELVO_EXPORT QString rfc2047Encode(const QString& text, bool alternate);

// Another program's text (an endpoint's error description, a command's
// standard error) as a message may quote it: on one line, blanks and line
// ends collapsed, other control characters (a terminal's escape sequences)
// as "?", cut at maxLength characters with "..." after the cut.
KELVO_EXPORT QString oneLine(const QString& text, int maxLength = 400);

// "0x" followed by the pointer's value in 16 hexadecimal digits.
KELVO_EXPORT QString pointerToString(const void* pointer);

} // namespace Text
