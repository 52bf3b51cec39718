#include "HeaderFields_p.h"

#include "ContentTypeWriteBack_p.h"
#include "EmailHelper.h"
#include "GObjectPtr.h"
#include "LineEnds_p.h"
#include "RawAddresses_p.h"
#include "TextCharset_p.h"

#include <algorithm>
#include <cstring>

namespace {

// RFC 5322 section 2.1.1.
constexpr qsizetype MaxLineLength = 998;
// Shorter values never need folding, whatever their name.
constexpr size_t FoldableLength = 900;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The stored value of the field at offset of the parsed bytes, from its colon
// to its end (the first line end not followed by white space); empty when the
// bytes there are not that field.
QByteArrayView storedFieldValue(const QByteArray& bytes, qint64 offset, const char* rawName)
{
    const qsizetype nameLength = qsizetype(strlen(rawName));
    if (offset < 0 || offset + nameLength >= bytes.size()
        || std::memcmp(bytes.constData() + offset, rawName, size_t(nameLength)) != 0
        || bytes.at(offset + nameLength) != ':')
        return {};
    const qsizetype start = offset + nameLength + 1;
    qsizetype end = start;
    while (true) {
        const qsizetype lineEnd = bytes.indexOf('\n', end);
        if (lineEnd < 0) {
            end = bytes.size();
            break;
        }
        end = lineEnd + 1;
        if (end == bytes.size() || !isBlank(bytes.at(end)))
            break;
    }
    return QByteArrayView(bytes.constData() + start, end - start);
}

enum class FieldKind { Unstructured, Addresses, Parameters, Untouchable };

// How a field may carry encoded text. Fields of identifiers, dates, tokens
// and traces take no encoded word (RFC 2047 section 5); any field not named
// here is read as unstructured text, as GMime reads it.
FieldKind kindOf(const char* name)
{
    static const char* const addresses[] = {"From",
                                            "Sender",
                                            "Reply-To",
                                            "To",
                                            "Cc",
                                            "Bcc",
                                            "Resent-From",
                                            "Resent-Sender",
                                            "Resent-Reply-To",
                                            "Resent-To",
                                            "Resent-Cc",
                                            "Resent-Bcc",
                                            "Disposition-Notification-To",
                                            "Return-Receipt-To",
                                            "Mail-Followup-To",
                                            "Mail-Reply-To",
                                            "Errors-To"};
    static const char* const untouchable[] = {"Message-ID",
                                              "Resent-Message-ID",
                                              "In-Reply-To",
                                              "References",
                                              "Content-ID",
                                              "Content-Transfer-Encoding",
                                              "Content-Location",
                                              "Content-MD5",
                                              "Content-Language",
                                              "MIME-Version",
                                              "Date",
                                              "Resent-Date",
                                              "Received",
                                              "Return-Path",
                                              "Delivered-To",
                                              "X-Original-To",
                                              "DKIM-Signature",
                                              "X-Google-DKIM-Signature",
                                              "ARC-Seal",
                                              "ARC-Message-Signature",
                                              "ARC-Authentication-Results",
                                              "Authentication-Results",
                                              "Received-SPF",
                                              "List-Help",
                                              "List-Unsubscribe",
                                              "List-Subscribe",
                                              "List-Post",
                                              "List-Owner",
                                              "List-Archive"};
    const auto named = [name](const char* candidate) { return g_ascii_strcasecmp(name, candidate) == 0; };
    if (std::any_of(std::begin(addresses), std::end(addresses), named))
        return FieldKind::Addresses;
    if (named("Content-Type") || named("Content-Disposition"))
        return FieldKind::Parameters;
    if (std::any_of(std::begin(untouchable), std::end(untouchable), named))
        return FieldKind::Untouchable;
    return FieldKind::Unstructured;
}

// Parser options that count GMime's warnings: a value it reads only
// leniently is left as it is.
struct StrictOptions {
    StrictOptions()
        : options(g_mime_parser_options_new())
    {
        g_mime_parser_options_set_warning_callback(options.get(), count, &warnings);
    }

    static void count(gint64, GMimeParserWarning, const gchar*, gpointer data) { ++*static_cast<int*>(data); }

    GMimeParserOptionsPtr options;
    int warnings = 0;
};

bool sameAddresses(InternetAddressList* a, InternetAddressList* b)
{
    const int count = internet_address_list_length(a);
    if (internet_address_list_length(b) != count)
        return false;
    for (int i = 0; i < count; ++i) {
        InternetAddress* x = internet_address_list_get_address(a, i);
        InternetAddress* y = internet_address_list_get_address(b, i);
        if (G_OBJECT_TYPE(x) != G_OBJECT_TYPE(y)
            || g_strcmp0(internet_address_get_name(x), internet_address_get_name(y)))
            return false;
        if (INTERNET_ADDRESS_IS_MAILBOX(x)
            && g_strcmp0(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(x)),
                         internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(y))))
            return false;
        if (INTERNET_ADDRESS_IS_GROUP(x)
            && !sameAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(x)),
                              internet_address_group_get_members(INTERNET_ADDRESS_GROUP(y))))
            return false;
    }
    return true;
}

bool sameParameters(GMimeParamList* a, GMimeParamList* b)
{
    const int count = g_mime_param_list_length(a);
    if (g_mime_param_list_length(b) != count)
        return false;
    for (int i = 0; i < count; ++i) {
        GMimeParam* x = g_mime_param_list_get_parameter_at(a, i);
        GMimeParam* y = g_mime_param_list_get_parameter_at(b, i);
        if (g_ascii_strcasecmp(g_mime_param_get_name(x), g_mime_param_get_name(y))
            || g_strcmp0(g_mime_param_get_value(x), g_mime_param_get_value(y)))
            return false;
    }
    return true;
}

// Every parameter whose value is not ASCII, written in RFC 2231 form; false,
// with nothing changed, when GMime's encoder would not end on a name.
bool encodeParameters(GMimeParamList* parameters)
{
    if (ContentTypeWriteBack::hasOverlongName(parameters))
        return false;
    for (int i = 0; i < g_mime_param_list_length(parameters); ++i) {
        GMimeParam* parameter = g_mime_param_list_get_parameter_at(parameters, i);
        const char* value = g_mime_param_get_value(parameter);
        if (value && !TextCharset::isAscii(QByteArrayView(value)))
            g_mime_param_set_encoding_method(parameter, GMIME_PARAM_ENCODING_METHOD_RFC2231);
    }
    return true;
}

// The new raw value of an unstructured field: its text as GMime decodes it,
// encoded again.
GCharPtr encodedText(GMimeHeader* header)
{
    const char* value = g_mime_header_get_value(header);
    if (!value)
        return nullptr;
    GCharPtr raw(g_mime_header_format_default(header, nullptr, value, nullptr));
    if (!raw || !TextCharset::isAscii(QByteArrayView(raw.get())))
        return nullptr;
    const GCharPtr unfolded(g_mime_utils_header_unfold(raw.get()));
    const GCharPtr decoded(g_mime_utils_header_decode_text(nullptr, unfolded.get()));
    return g_strcmp0(decoded.get(), value) == 0 ? std::move(raw) : nullptr;
}

// The mailboxes of a list, group members counted, groups not.
int mailboxCount(InternetAddressList* list)
{
    int count = 0;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address))
            count += mailboxCount(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)));
        else
            ++count;
    }
    return count;
}

// The new raw value of an address field: the display names encoded, the
// addresses as GMime writes them (a domain as its A-label, which it reads
// back as the same domain); null for an address that keeps 8-bit bytes, and
// for a value of which GMime dropped an address without a warning (a domain
// holding a byte that is not UTF-8): written from its reading, the field
// would lose it.
GCharPtr encodedAddresses(GMimeHeader* header, const char* unfolded)
{
    StrictOptions before;
    const GObjectPtr<InternetAddressList> read(internet_address_list_parse(before.options.get(), unfolded));
    if (!read || before.warnings > 0
        || mailboxCount(read.get()) != RawAddresses::mailboxes(QByteArrayView(unfolded)).size())
        return nullptr;
    GCharPtr raw(g_mime_header_format_addrlist(header, nullptr, unfolded, nullptr));
    if (!raw || !TextCharset::isAscii(QByteArrayView(raw.get())))
        return nullptr;
    const GCharPtr again(g_mime_utils_header_unfold(raw.get()));
    StrictOptions after;
    const GObjectPtr<InternetAddressList> reread(internet_address_list_parse(after.options.get(), again.get()));
    if (!reread || after.warnings > 0 || !sameAddresses(read.get(), reread.get()))
        return nullptr;
    return raw;
}

// The new raw value of a Content-Type or Content-Disposition field: its
// parameters in RFC 2231 form where they are not ASCII. A type that names a
// boundary is never written again: its delimiter lines are the stored ones,
// and a boundary read in another form would cut other parts.
GCharPtr encodedParameters(const char* name, const char* unfolded)
{
    const bool type = g_ascii_strcasecmp(name, "Content-Type") == 0;
    StrictOptions before;
    StrictOptions after;
    GCharPtr raw;
    if (type) {
        const GObjectPtr<GMimeContentType> read(g_mime_content_type_parse(before.options.get(), unfolded));
        const GObjectPtr<GMimeContentType> original(g_mime_content_type_parse(before.options.get(), unfolded));
        if (g_mime_content_type_get_parameter(original.get(), "boundary"))
            return nullptr;
        if (!encodeParameters(g_mime_content_type_get_parameters(read.get())))
            return nullptr;
        raw.reset(g_mime_content_type_encode(read.get(), nullptr));
        if (!raw || !TextCharset::isAscii(QByteArrayView(raw.get())))
            return nullptr;
        const GCharPtr again(g_mime_utils_header_unfold(raw.get()));
        const GObjectPtr<GMimeContentType> reread(g_mime_content_type_parse(after.options.get(), again.get()));
        if (before.warnings > 0 || after.warnings > 0
            || g_strcmp0(g_mime_content_type_get_media_type(original.get()),
                         g_mime_content_type_get_media_type(reread.get()))
            || g_strcmp0(g_mime_content_type_get_media_subtype(original.get()),
                         g_mime_content_type_get_media_subtype(reread.get()))
            || !sameParameters(g_mime_content_type_get_parameters(original.get()),
                               g_mime_content_type_get_parameters(reread.get())))
            return nullptr;
        return raw;
    }
    const GObjectPtr<GMimeContentDisposition> read(g_mime_content_disposition_parse(before.options.get(), unfolded));
    const GObjectPtr<GMimeContentDisposition> original(
        g_mime_content_disposition_parse(before.options.get(), unfolded));
    if (!encodeParameters(g_mime_content_disposition_get_parameters(read.get())))
        return nullptr;
    raw.reset(g_mime_content_disposition_encode(read.get(), nullptr));
    if (!raw || !TextCharset::isAscii(QByteArrayView(raw.get())))
        return nullptr;
    const GCharPtr again(g_mime_utils_header_unfold(raw.get()));
    const GObjectPtr<GMimeContentDisposition> reread(
        g_mime_content_disposition_parse(after.options.get(), again.get()));
    if (before.warnings > 0 || after.warnings > 0
        || g_strcmp0(g_mime_content_disposition_get_disposition(original.get()),
                     g_mime_content_disposition_get_disposition(reread.get()))
        || !sameParameters(g_mime_content_disposition_get_parameters(original.get()),
                           g_mime_content_disposition_get_parameters(reread.get())))
        return nullptr;
    return raw;
}

// The raw value of an unstructured field as RFC 2047 encoded words on
// lines of their own, for a value that has no white space to fold at: the
// white space between adjacent encoded words is no text (RFC 2047 section
// 6.2), so that it reads as the same text. Null when it would not, or when
// the value already holds text that reads as an encoded word.
QByteArray encodedWords(const char* raw)
{
    const GCharPtr unfolded(g_mime_utils_header_unfold(raw));
    const QByteArray text = QByteArray(unfolded.get()).trimmed();
    if (text.contains("=?") || !TextCharset::isAscii(text))
        return {};
    // "=?us-ascii?q?" and "?=" leave 60 of the 75 characters of a word.
    constexpr qsizetype Payload = 60;
    QByteArray value;
    QByteArray word;
    const auto flush = [&value, &word]() {
        if (word.isEmpty())
            return;
        value += (value.isEmpty() ? " " : "\n ") + QByteArray("=?us-ascii?q?") + word + "?=";
        word.clear();
    };
    for (const char c : text) {
        const bool plain = g_ascii_isalnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/';
        const QByteArray encoded = plain ? QByteArray(1, c)
            : c == ' '                   ? QByteArray("_")
                                         : '=' + QByteArray::number(uchar(c), 16).toUpper().rightJustified(2, '0');
        if (word.size() + encoded.size() > Payload)
            flush();
        word += encoded;
    }
    flush();
    value += '\n';
    const GCharPtr before(g_mime_utils_header_decode_text(nullptr, unfolded.get()));
    const GCharPtr again(g_mime_utils_header_unfold(value.constData()));
    const GCharPtr after(g_mime_utils_header_decode_text(nullptr, again.get()));
    if (g_strcmp0(QByteArray(before.get()).trimmed().constData(), QByteArray(after.get()).trimmed().constData()) != 0)
        return {};
    return value;
}

} // namespace

bool HeaderFields::encodeEightBit(GMimeObject* object)
{
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    bool changed = false;
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* raw = g_mime_header_get_raw_value(header);
        if (!raw)
            continue;
        const QByteArrayView value(raw);
        if (TextCharset::isAscii(value))
            continue;
        const char* name = g_mime_header_get_name(header);
        const GCharPtr unfolded(g_mime_utils_header_unfold(raw));
        GCharPtr encoded;
        switch (kindOf(name)) {
        case FieldKind::Unstructured:
            encoded = encodedText(header);
            break;
        case FieldKind::Addresses:
            encoded = encodedAddresses(header, unfolded.get());
            break;
        case FieldKind::Parameters:
            encoded = encodedParameters(name, unfolded.get());
            break;
        case FieldKind::Untouchable:
            break;
        }
        if (!encoded)
            continue;
        QByteArray written(encoded.get());
        if (!written.endsWith('\n'))
            written.append('\n');
        setRawValue(headers, header, written);
        changed = true;
    }
    return changed;
}

void HeaderFields::setRawValue(GMimeHeaderList* headers, GMimeHeader* header, const QByteArray& value)
{
    g_mime_header_set_raw_value(header, value.constData());
    const char* name = g_mime_header_get_name(header);
    if (g_ascii_strncasecmp(name, "Content-", 8) != 0)
        return;
    for (int i = g_mime_header_list_get_count(headers) - 1; i >= 0; --i) {
        GMimeHeader* last = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(last), name) == 0) {
            if (last != header) {
                const QByteArray raw = g_mime_header_get_raw_value(last);
                g_mime_header_set_raw_value(last, raw.constData());
            }
            return;
        }
    }
}

bool HeaderFields::repair(GMimeHeaderList* headers, const QByteArray& bytes, bool hasNul, bool sealed, bool& changed)
{
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* raw = g_mime_header_get_raw_value(header);
        if (!raw)
            continue;
        const size_t length = strlen(raw);
        const bool open = length == 0 || raw[length - 1] != '\n';
        // GMime reads a Content- field twice, its type up to a CR and its
        // parameters without the CR: no text of such a field says both, and
        // it stays for the transmission check to refuse. Any other field
        // loses its lone CR bytes, as GMime reads its value.
        const bool structural = qstrnicmp(g_mime_header_get_name(header), "Content-", 8) == 0;
        const bool bareCr = !sealed && !structural && LineEnds::holdLoneCr(QByteArrayView(raw, qsizetype(length)));
        if (!open && !bareCr)
            continue;
        const QByteArrayView stored = open && hasNul
            ? storedFieldValue(bytes, g_mime_header_get_offset(header), g_mime_header_get_raw_name(header))
            : QByteArrayView();
        if (sealed && stored.contains('\0'))
            return false;
        // The parts were built from what GMime read of a Content- field, up
        // to a NUL: that reading stays, so that the structure sent is the one
        // read. Any other field gets back what followed the NUL.
        QByteArray value;
        if (!structural)
            value = stored.toByteArray().removeIf([](char c) { return c == '\0'; });
        if (value.isEmpty())
            value = QByteArray(raw, qsizetype(length));
        for (qsizetype at = bareCr ? value.indexOf('\r') : -1; at >= 0; at = value.indexOf('\r', at)) {
            if (at + 1 == value.size() || value.at(at + 1) != '\n')
                value.remove(at, 1);
            else
                ++at;
        }
        if (!value.endsWith('\n'))
            value.append('\n');
        setRawValue(headers, header, value);
        changed = true;
    }
    return true;
}

QByteArray HeaderFields::nulFieldName(const QByteArray& bytes, qsizetype start, qsizetype end)
{
    end = qMin(end, bytes.size());
    qsizetype fieldStart = start;
    for (qsizetype at = qMax<qsizetype>(start, 0); at < end;) {
        qsizetype lineEnd = bytes.indexOf('\n', at);
        lineEnd = lineEnd < 0 || lineEnd >= end ? end : lineEnd + 1;
        const QByteArrayView line(bytes.constData() + at, lineEnd - at);
        if (line == "\n" || line == "\r\n")
            break;
        if (!isBlank(line.front()))
            fieldStart = at;
        if (line.contains('\0')) {
            QByteArray name = bytes.mid(fieldStart, lineEnd - fieldStart);
            const qsizetype colon = name.indexOf(':');
            name = (colon < 0 ? name : name.left(colon)).trimmed();
            return name.replace('\0', "\\0").left(80);
        }
        at = lineEnd;
    }
    return {};
}

bool HeaderFields::foldLongLines(GMimeObject* object)
{
    bool changed = false;
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* raw = g_mime_header_get_raw_value(header);
        if (!raw || strlen(raw) < FoldableLength)
            continue;
        const QByteArray name = g_mime_header_get_raw_name(header);
        const QByteArray field = name + ':' + raw;
        QByteArray folded = EmailHelper::foldLongHeaderLines(field);
        if (LineEnds::longLine(folded) >= 0 && kindOf(g_mime_header_get_name(header)) == FieldKind::Unstructured) {
            const QByteArray words = encodedWords(raw);
            if (!words.isNull())
                folded = name + ':' + words;
        }
        if (folded != field) {
            setRawValue(headers, header, folded.mid(name.size() + 1));
            changed = true;
        }
    }
    return changed;
}

bool HeaderFields::isBlindCopyField(const char* line, qsizetype length)
{
    const char* colon = static_cast<const char*>(memchr(line, ':', size_t(length)));
    if (!colon)
        return false;
    qsizetype nameLength = colon - line;
    while (nameLength > 0 && isBlank(line[nameLength - 1]))
        --nameLength;
    return (nameLength == 3 && qstrnicmp(line, "bcc", 3) == 0)
        || (nameLength == 10 && qstrnicmp(line, "resent-bcc", 10) == 0);
}

QByteArray HeaderFields::finishBlock(QByteArrayView block, bool hideBcc)
{
    const char* data = block.data();
    const qsizetype length = block.size();
    QByteArray finished;
    qsizetype fieldStart = 0;
    while (fieldStart < length) {
        // A field runs to the first CRLF that no blank follows (RFC 5322 section 2.2.3).
        qsizetype fieldEnd = fieldStart;
        do {
            const qsizetype lineEnd = block.indexOf("\r\n", fieldEnd);
            fieldEnd = lineEnd < 0 || lineEnd + 2 > length ? length : lineEnd + 2;
        } while (fieldEnd < length && isBlank(data[fieldEnd]));
        const QByteArray field = QByteArray::fromRawData(data + fieldStart, fieldEnd - fieldStart);
        const bool dropped = hideBcc && isBlindCopyField(field.constData(), field.size());
        const QByteArray folded = dropped ? QByteArray() : EmailHelper::foldLongHeaderLines(field);
        if (finished.isNull() && (dropped || folded.size() != field.size())) {
            finished.reserve(length + length / MaxLineLength * 2 + 2);
            finished.append(data, fieldStart);
        }
        if (!finished.isNull() && !dropped)
            finished.append(folded);
        fieldStart = fieldEnd;
    }
    return finished;
}
