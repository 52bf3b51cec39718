#pragma once

// Internal to libtarnlink: neither installed nor exported.

#include <QByteArrayView>
#include <QString>

#include <glib.h>

// Text parts' bytes read in their charset and written in the charset that
// fits the new text, read once, without a guess.
namespace TextCharset {

// The charsets whose bytes a part is read in without a conversion: UTF-8
// itself, US-ASCII (a part of it), and ISO-8859-1, whose bytes are the code
// points of its characters. The others go through QString.
enum class Direct { No, Utf8, Ascii, Latin1 };

// How the bytes of a part in charset (null: none given) are read. Without a
// charset, UTF-8 (of which US-ASCII, the default of RFC 2045 section 5.2, is
// a part) is the one reading that needs no guess.
Direct direct(const char* charset);

// The text of bytes in charset; false when the charset is unknown or a byte
// sequence is invalid or cut.
bool decode(QByteArrayView bytes, const char* charset, QString& text);

bool isAscii(QByteArrayView bytes);

// Appends bytes to out, as UTF-8 when they are ISO-8859-1.
void appendBytes(GByteArray* out, QByteArrayView bytes, bool latin1);

// The level of valid UTF-8 text as g_mime_charset_step counts it: 0 for
// ASCII, 1 when every character is below U+0100, 2 otherwise.
int level(QByteArrayView utf8);

// UTF-8 text whose characters are all below U+0100, rewritten in place in
// ISO-8859-1.
void toLatin1(GByteArray* text);

} // namespace TextCharset
