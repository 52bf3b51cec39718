/*
 * Text formatting helpers: dot-filled labels, one-line quoting of foreign text, RFC 2047 encoded
 * words for mail display names, and pointer rendering.
 */
#include "Text.h"

#include <QByteArray>
#include <QStringList>

QString Text::justifyLabel(const QString& label, int width, bool leftAligned, QChar fill)
{
    // Example: "Name" at width 10 gives padding 5, so "Name ....." is exactly 10 characters; the
    // blank takes one place.
    const qsizetype padding = width - label.size() - 1;
    if (padding <= 0)
        return label;
    const QString dots(padding, fill);
    return leftAligned ? label + QLatin1Char(' ') + dots : dots + QLatin1Char(' ') + label;
}

QString Text::oneLine(const QString& text, int maxLength)
{
    // simplified() trims and collapses every whitespace run, line ends included, into one space.
    QString line = text.simplified();
    for (QChar& character : line) {
        if (!character.isPrint())
            character = QLatin1Char('?');
    }
    if (line.size() > maxLength)
        line = line.left(maxLength) + QStringLiteral("...");
    return line;
}

namespace {

bool isPrintableAscii(const QString& text)
{
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return false;
    }
    return true;
}

// RFC 2047 section 5 (3): characters allowed unencoded in a "Q" word of a phrase.
bool isQSafe(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*'
        || c == '+' || c == '-' || c == '/';
}

QByteArray encodeQ(const QByteArray& bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (char c : bytes) {
        // A space becomes "_", and every other byte outside the allowed set becomes "=XX" in
        // uppercase hexadecimal, so "é" in UTF-8 gives "=C3=A9".
        if (c == ' ') {
            out += '_';
        } else if (isQSafe(c)) {
            out += c;
        } else {
            const auto u = static_cast<unsigned char>(c);
            out += '=';
            out += hex[u >> 4];
            out += hex[u & 0x0F];
        }
    }
    return out;
}

// Length of the UTF-8 sequence that starts with this byte.
int sequenceLength(unsigned char lead)
{
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

} // namespace

QString Text::rfc2047Encode(const QString& text, bool alternate)
{
    if (isPrintableAscii(text))
        return text;

    // RFC 2047 section 2: an encoded word is at most 75 characters, and a
    // multi-byte character is never split between two words.
    static const QByteArray prefix = QByteArrayLiteral("=?UTF-8?");
    const QByteArray head = prefix + (alternate ? "Q?" : "B?");
    // Room for the encoded text: 75 minus the 10-character "=?UTF-8?B?" and the closing "?="
    // leaves 63, so a B word holds at most 45 bytes, since 45 bytes give 60 base64 characters and
    // 46 give 64.
    const qsizetype room = 75 - head.size() - 2;
    const QByteArray utf8 = text.toUtf8();

    QStringList words;
    QByteArray chunk;
    auto encoded = [alternate](const QByteArray& bytes) { return alternate ? encodeQ(bytes) : bytes.toBase64(); };
    for (qsizetype i = 0; i < utf8.size();) {
        const int length = sequenceLength(static_cast<unsigned char>(utf8.at(i)));
        const QByteArray character = utf8.mid(i, length);
        // The chunk is closed before the character that would overflow it; an empty chunk is never
        // closed, so a lone character always goes in.
        if (!chunk.isEmpty() && encoded(chunk + character).size() > room) {
            words.append(QString::fromLatin1(head + encoded(chunk) + "?="));
            chunk.clear();
        }
        chunk += character;
        i += length;
    }
    if (!chunk.isEmpty())
        words.append(QString::fromLatin1(head + encoded(chunk) + "?="));
    return words.join(QLatin1Char(' '));
}

QString Text::pointerToString(const void* pointer)
{
    // Field width 16 with zero fill pads the value to 16 digits.
    return QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(pointer), 16, 16, QLatin1Char('0'));
}
