/*
 * Reads addresses from raw header bytes with a small scanner rather than a parser. mailboxes()
 * splits an address-list value into mailbox texts, and address() and displayName() cut one such
 * text at its last '<'. validALabels() round-trips each A-label of a domain through libidn2, and
 * shown() turns any bytes into text that keeps every byte. The functions share no state.
 */
#include "RawAddresses_p.h"

#include <idn2.h>

#include <memory>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

QByteArrayView trimmed(QByteArrayView bytes)
{
    while (!bytes.isEmpty() && isBlank(bytes.front()))
        bytes = bytes.sliced(1);
    while (!bytes.isEmpty() && isBlank(bytes.back()))
        bytes.chop(1);
    return bytes;
}

struct IdnFree {
    void operator()(char* text) const { idn2_free(text); }
};
using IdnText = std::unique_ptr<char, IdnFree>;

} // namespace

QList<QByteArray> RawAddresses::mailboxes(QByteArrayView value)
{
    QList<QByteArray> found;
    qsizetype start = 0;
    bool quoted = false;
    bool angle = false;
    int comment = 0;
    // Ends the pending text at end and moves start past the separator. A text ended by ':' is a
    // group name, and an empty one is dropped: "Team: a@x, b@y;" gives a@x and b@y.
    const auto take = [&](qsizetype end, bool groupName) {
        const QByteArrayView text = trimmed(value.sliced(start, end - start));
        if (!groupName && !text.isEmpty())
            found.append(text.toByteArray());
        start = end + 1;
    };
    for (qsizetype at = 0; at < value.size(); ++at) {
        const char c = value.at(at);
        // A backslash skips the next byte inside quoted strings and comments only, so \" or \)
        // ends nothing there.
        if ((quoted || comment > 0) && c == '\\') {
            ++at;
            continue;
        }
        if (quoted) {
            quoted = c != '"';
        } else if (comment > 0) {
            comment += c == '(' ? 1 : c == ')' ? -1 : 0;
        } else if (angle) {
            angle = c != '>';
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else if (c == '<') {
            angle = true;
        } else if (c == ',' || c == ';' || c == ':') {
            take(at, c == ':');
        }
    }
    // Whatever follows the last separator is the last mailbox.
    take(value.size(), false);
    return found;
}

QByteArray RawAddresses::address(QByteArrayView mailbox)
{
    const qsizetype open = mailbox.lastIndexOf('<');
    if (open < 0)
        return trimmed(mailbox).toByteArray();
    // For "A" <a@x>, open is 4 and close is 8, so the 3 bytes a@x are kept. Without '>', the rest
    // of the text is kept.
    const qsizetype close = mailbox.indexOf('>', open);
    return trimmed(mailbox.sliced(open + 1, (close < 0 ? mailbox.size() : close) - open - 1)).toByteArray();
}

QByteArray RawAddresses::displayName(QByteArrayView mailbox)
{
    const qsizetype open = mailbox.lastIndexOf('<');
    if (open < 0)
        return {};
    // Only the outer pair of quotes goes; escapes inside the name stay as written.
    QByteArrayView name = trimmed(mailbox.first(open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.sliced(1, name.size() - 2);
    return name.toByteArray();
}

bool RawAddresses::validALabels(QByteArrayView address)
{
    // Without '@', at is -1, so the whole text is taken as the domain.
    const qsizetype at = address.lastIndexOf('@');
    const QByteArray domain = address.sliced(at + 1).toByteArray().toLower();
    for (const QByteArray& label : domain.split('.')) {
        if (!label.startsWith("xn--"))
            continue;
        char* decoded = nullptr;
        if (idn2_to_unicode_8z8z(label.constData(), &decoded, 0) != IDN2_OK)
            return false;
        // Owned from here, so libidn2's buffer is freed on every return below.
        const IdnText unicode(decoded);
        char* encoded = nullptr;
        // Without the TR46 mapping: a U-label must be valid as it is.
        if (idn2_to_ascii_8z(unicode.get(), &encoded, IDN2_NO_TR46) != IDN2_OK)
            return false;
        const IdnText ascii(encoded);
        if (label != ascii.get())
            return false;
    }
    return true;
}

QString RawAddresses::shown(QByteArrayView bytes)
{
    if (bytes.isValidUtf8())
        return QString::fromUtf8(bytes);
    QString text;
    qsizetype start = 0;
    for (qsizetype at = 0; at < bytes.size(); ++at) {
        // The longest valid sequence from at, at most four bytes (RFC 3629).
        qsizetype length = 0;
        // Tries lengths from four bytes down, and the first valid slice wins. A slice may hold
        // several short characters, so an ASCII run advances up to four bytes at once.
        for (qsizetype n = qMin<qsizetype>(4, bytes.size() - at); n > 0 && length == 0; --n) {
            if (bytes.sliced(at, n).isValidUtf8())
                length = n;
        }
        if (length > 0) {
            at += length - 1;
            continue;
        }
        // Flushes the valid run before the bad byte, then writes the byte escaped: "a" 0xFF "b"
        // becomes a\xFFb.
        text += QString::fromUtf8(bytes.sliced(start, at - start));
        text += QString::asprintf("\\x%02X", uchar(bytes.at(at)));
        start = at + 1;
    }
    text += QString::fromUtf8(bytes.sliced(start));
    return text;
}
