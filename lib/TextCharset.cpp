#include "TextCharset_p.h"

#include <QStringDecoder>
#include <QSysInfo>

#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <memory>

namespace {

struct IconvClose {
    void operator()(iconv_t cd) const noexcept { g_mime_iconv_close(cd); }
};

// The text of bytes in a charset other than UTF-8 and ISO-8859-1, converted by
// iconv straight into UTF-16; false when the charset is unknown or a byte
// sequence is invalid or cut (iconv refuses what it cannot map).
bool iconvDecode(QByteArrayView bytes, const char* charset, QString& text)
{
    const char* utf16 = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? "UTF-16LE" : "UTF-16BE";
    const iconv_t opened = g_mime_iconv_open(utf16, charset);
    if (opened == iconv_t(-1))
        return false;
    const std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvClose> cd(opened);
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);

    text.resize(bytes.size() + 16);
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = size_t(bytes.size());
    size_t written = 0;
    while (true) {
        char* const base = reinterpret_cast<char*>(text.data());
        char* out = base + written;
        size_t outLeft = size_t(text.size()) * 2 - written;
        // Once the input is taken, a call without input writes what a
        // stateful charset (ISO-2022-JP) still holds.
        const bool input = inLeft > 0;
        const size_t result =
            input ? iconv(cd.get(), &in, &inLeft, &out, &outLeft) : iconv(cd.get(), nullptr, nullptr, &out, &outLeft);
        const int error = errno;
        written = size_t(out - base);
        if (result != size_t(-1)) {
            if (!input)
                break;
            continue;
        }
        if (error != E2BIG)
            return false;
        text.resize(text.size() * 2);
    }
    text.resize(qsizetype(written / 2));
    return true;
}

// Appends ISO-8859-1 bytes as UTF-8.
void appendLatin1(GByteArray* out, QByteArrayView latin1)
{
    guint length = out->len;
    g_byte_array_set_size(out, length + guint(latin1.size() * 2));
    guint8* write = out->data + length;
    for (const char c : latin1) {
        const uchar byte = uchar(c);
        if (byte < 0x80) {
            *write++ = byte;
        } else {
            *write++ = guint8(0xC0 | (byte >> 6));
            *write++ = guint8(0x80 | (byte & 0x3F));
        }
    }
    g_byte_array_set_size(out, guint(write - out->data));
}

} // namespace

TextCharset::Direct TextCharset::direct(const char* charset)
{
    const char* name = charset ? g_mime_charset_iconv_name(charset) : "UTF-8";
    if (qstricmp(name, "UTF-8") == 0 || qstricmp(name, "UTF8") == 0)
        return Direct::Utf8;
    if (qstricmp(name, "ISO-8859-1") == 0)
        return Direct::Latin1;
    // iconv refuses every byte above 0x7F in them.
    if (qstricmp(name, "US-ASCII") == 0 || qstricmp(name, "ASCII") == 0)
        return Direct::Ascii;
    return Direct::No;
}

bool TextCharset::decode(QByteArrayView bytes, const char* charset, QString& text)
{
    const char* name = charset ? g_mime_charset_iconv_name(charset) : "UTF-8";
    if (qstricmp(name, "UTF-8") == 0 || qstricmp(name, "UTF8") == 0) {
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        text = decoder.decode(bytes);
        return !decoder.hasError();
    }
    if (qstricmp(name, "ISO-8859-1") == 0) {
        text = QString::fromLatin1(bytes.data(), bytes.size());
        return true;
    }
    return iconvDecode(bytes, charset, text);
}

// Eight bytes at a time: a stored message is scanned once whole, and most
// are ASCII.
bool TextCharset::isAscii(QByteArrayView bytes)
{
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    quint64 high = 0;
    for (; end - at >= 32; at += 32) {
        quint64 words[4];
        memcpy(words, at, sizeof words);
        high |= words[0] | words[1] | words[2] | words[3];
        if (high & 0x8080808080808080ULL)
            return false;
    }
    for (; at < end; ++at)
        high |= uchar(*at);
    return (high & 0x8080808080808080ULL) == 0;
}

void TextCharset::appendBytes(GByteArray* out, QByteArrayView bytes, bool latin1)
{
    if (latin1)
        appendLatin1(out, bytes);
    else
        g_byte_array_append(out, reinterpret_cast<const guint8*>(bytes.data()), guint(bytes.size()));
}

// Only lead bytes tell: C2 and C3 open U+0080 to U+00FF, higher ones anything above.
int TextCharset::level(QByteArrayView utf8)
{
    int level = 0;
    for (const char c : utf8) {
        const uchar byte = uchar(c);
        if (byte >= 0xC4)
            return 2;
        if (byte >= 0xC2)
            level = 1;
    }
    return level;
}

void TextCharset::toLatin1(GByteArray* text)
{
    const guint8* read = text->data;
    const guint8* const end = read + text->len;
    guint8* write = text->data;
    while (read < end) {
        const guint8 byte = *read++;
        *write++ = byte < 0x80 ? byte : guint8(((byte & 0x1F) << 6) | (*read++ & 0x3F));
    }
    g_byte_array_set_size(text, guint(write - text->data));
}
