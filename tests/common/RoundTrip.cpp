#include "RoundTrip.h"

#include <EmailHelper.h>
#include <Exception.h>
#include <GObjectPtr.h>
#include <MessageRewrite.h>

#include <QList>
#include <QLocale>

#include <cstring>

namespace {

struct Leaf {
    QByteArray path;
    QByteArray type;
    // Inside a signed or encrypted part, or an attached message.
    bool sealed = false;
    // A text/plain or text/html part, not an attachment, outside sealed parts.
    bool rewritable = false;
    QByteArray decoded;
    // The content as stored (transfer encoding kept), for a sealed leaf.
    QByteArray raw;
};

QByteArray rawBytes(GMimePart* part)
{
    const GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    if (GMimeDataWrapper* content = g_mime_part_get_content(part)) {
        GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
        g_mime_stream_reset(raw);
        g_mime_stream_write_to_stream(raw, stream.get());
        g_mime_stream_reset(raw);
    }
    const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
}

QByteArray decodedBytes(GMimePart* part)
{
    const GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    if (GMimeDataWrapper* content = g_mime_part_get_content(part))
        g_mime_data_wrapper_write_to_stream(content, stream.get());
    const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
}

// roots: the paths of the outermost signed or encrypted multiparts and
// attached messages, whose bytes must go out as they came.
void collect(GMimeObject* object, const QByteArray& path, bool sealed, QList<Leaf>& leaves, QList<QByteArray>& roots)
{
    if (!object)
        return;
    if (GMIME_IS_MULTIPART(object)) {
        const bool seal = GMIME_IS_MULTIPART_SIGNED(object) || GMIME_IS_MULTIPART_ENCRYPTED(object);
        if (seal && !sealed)
            roots.append(path);
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            collect(g_mime_multipart_get_part(multipart, i), path + '.' + QByteArray::number(i), sealed || seal, leaves,
                    roots);
        return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        // GMime drops the lines of a header block that are not fields: an
        // attached message of such lines only is read as no message, and
        // written back as an empty one.
        GMimeMessage* attached = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        GMimeObject* body = attached ? g_mime_message_get_mime_part(attached) : nullptr;
        if (body && GMIME_IS_PART(body) && g_mime_header_list_get_count(g_mime_object_get_header_list(body)) == 0
            && decodedBytes(GMIME_PART(body)).isEmpty())
            return;
        if (!sealed)
            roots.append(path);
        collect(body, path + ".message", true, leaves, roots);
        return;
    }
    if (!GMIME_IS_PART(object))
        return;
    Leaf leaf;
    leaf.path = path;
    const GCharPtr type(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object)));
    leaf.type = QByteArray(type.get()).toLower();
    leaf.sealed = sealed;
    leaf.rewritable = !sealed && GMIME_IS_TEXT_PART(object) && !g_mime_part_is_attachment(GMIME_PART(object))
        && (leaf.type == "text/plain" || leaf.type == "text/html");
    leaf.decoded = decodedBytes(GMIME_PART(object));
    if (sealed)
        leaf.raw = rawBytes(GMIME_PART(object));
    leaves.append(leaf);
}

// The object at path in message; null when the tree has no such object.
GMimeObject* objectAt(GMimeMessage* message, const QByteArray& path)
{
    GMimeObject* object = g_mime_message_get_mime_part(message);
    const QList<QByteArray> steps = path.split('.');
    for (qsizetype i = 1; object && i < steps.size(); ++i) {
        if (steps[i] == "message") {
            GMimeMessage* attached =
                GMIME_IS_MESSAGE_PART(object) ? g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)) : nullptr;
            object = attached ? g_mime_message_get_mime_part(attached) : nullptr;
        } else {
            const int index = steps[i].toInt();
            object = GMIME_IS_MULTIPART(object) && index < g_mime_multipart_get_count(GMIME_MULTIPART(object))
                ? g_mime_multipart_get_part(GMIME_MULTIPART(object), index)
                : nullptr;
        }
    }
    return object;
}

// The positions the parser recorded of what an object holds in the bytes it
// read: the start of each header field and the content of each leaf. From
// the first to the last, the span also covers what lies between them
// (delimiters, preambles, epilogues, lines of a header block that are not
// fields), without looking for any text.
struct Span {
    qint64 begin = -1;
    qint64 end = -1;

    void add(qint64 from, qint64 to)
    {
        if (from < 0 || to < from)
            return;
        begin = begin < 0 ? from : qMin(begin, from);
        end = qMax(end, to);
    }

    void addHeaders(GMimeObject* object)
    {
        GMimeHeaderList* headers = g_mime_object_get_header_list(object);
        for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
            const gint64 offset = g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, i));
            add(offset, offset);
        }
    }

    void addContent(GMimeObject* object, qint64 size)
    {
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
                addObject(g_mime_multipart_get_part(multipart, i), size);
        } else if (GMIME_IS_MESSAGE_PART(object)) {
            if (GMimeMessage* attached = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
                addHeaders(GMIME_OBJECT(attached));
                if (GMimeObject* body = g_mime_message_get_mime_part(attached))
                    addObject(body, size);
            }
        } else if (GMIME_IS_PART(object)) {
            if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object))) {
                const GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
                add(stream->bound_start, stream->bound_end < 0 ? size : stream->bound_end);
            }
        }
    }

    void addObject(GMimeObject* object, qint64 size)
    {
        addHeaders(object);
        addContent(object, size);
    }
};

// The bytes that the parts of a signed or encrypted multipart, or an
// attached message, at path span in bytes, the source of message; null when
// there is no such part or it holds nothing.
QByteArray sealedBytes(GMimeMessage* message, const QByteArray& path, const QByteArray& bytes)
{
    GMimeObject* object = objectAt(message, path);
    if (!object)
        return {};
    Span span;
    span.addContent(object, bytes.size());
    if (span.begin < 0 || span.end > bytes.size())
        return {};
    return bytes.mid(span.begin, span.end - span.begin);
}

QByteArray withLf(QByteArray bytes)
{
    return bytes.replace("\r\n", "\n");
}

QString withLf(QString text)
{
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// Every LF preceded by a CR, as the wire has it.
QByteArray withCrlf(const QByteArray& bytes)
{
    QByteArray crlf = withLf(bytes);
    return crlf.replace("\n", "\r\n");
}

qsizetype longestLine(const QByteArray& bytes)
{
    qsizetype longest = 0;
    qsizetype start = 0;
    while (start <= bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        if (end < 0)
            end = bytes.size();
        qsizetype length = end - start;
        if (length > 0 && end < bytes.size() && bytes.at(end - 1) == '\r')
            --length;
        longest = qMax(longest, length);
        start = end + 1;
    }
    return longest;
}

QString lineEndsProblem(const QByteArray& bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (c == '\n' && (i == 0 || bytes.at(i - 1) != '\r'))
            return QStringLiteral("bare LF at offset %1").arg(i);
        if (c == '\r' && (i + 1 == bytes.size() || bytes.at(i + 1) != '\n'))
            return QStringLiteral("bare CR at offset %1").arg(i);
        if (c == '\0')
            return QStringLiteral("NUL at offset %1").arg(i);
    }
    return {};
}

QString blindCopyInTopHeader(const QByteArray& bytes)
{
    const qsizetype end = bytes.startsWith("\r\n") ? 0 : bytes.indexOf("\r\n\r\n");
    const QByteArray header = bytes.left(end < 0 ? bytes.size() : end);
    for (const QByteArray& line : header.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0 || line.startsWith(' ') || line.startsWith('\t'))
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        if (name == "bcc" || name == "resent-bcc")
            return QStringLiteral("a %1 field in the top header").arg(QString::fromLatin1(name));
    }
    return {};
}

bool holdsControl(const QString& value)
{
    QString shown = value;
    shown.remove(QStringLiteral("\r\n"));
    for (const QChar c : shown) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

// The configured addressing of every round trip.
struct Addressing {
    Addressing()
    {
        add(EmailRecipient::sender, QStringLiteral("Relay Robot <relay@quillpost.test>"));
        add(EmailRecipient::from, QStringLiteral("Archive Desk <archive@quillpost.test>"));
        add(EmailRecipient::to, QStringLiteral("Records Office <records@quillpost.test>"));
        add(EmailRecipient::cc, QStringLiteral("audit@quillpost.test"));
        add(EmailRecipient::bcc, QStringLiteral("Hidden Copy <hidden@quillpost.test>"));
    }
    ~Addressing() { EmailHelper::purgeRecipientsMap(map); }
    Addressing(const Addressing&) = delete;
    Addressing& operator=(const Addressing&) = delete;

    void add(EmailRecipient::Recipient role, const QString& text)
    {
        map.insert(role, new QList<FullEmailAddress*>{new FullEmailAddress(text)});
    }

    RecipientsMap map;
};

// A badge holds the template's line ends and those of its wrapped address
// lists, and no other control character.
bool holdsControlBesideLineEnds(const QString& badge)
{
    QString shown = badge;
    shown.remove(QStringLiteral("\r\n"));
    shown.remove(QLatin1Char('\n'));
    return holdsControl(shown);
}

QString checkLeaves(const QList<Leaf>& before, GMimeMessage* stored, const QList<Leaf>& after, GMimeMessage* sent,
                    const BadgeRenderer::Badges& badges, int modified)
{
    if (after.size() != before.size())
        return QStringLiteral("%1 leaves sent for %2 stored").arg(after.size()).arg(before.size());
    int rewritten = 0;
    for (qsizetype i = 0; i < before.size(); ++i) {
        const Leaf& old = before[i];
        const Leaf& now = after[i];
        const QString where = QString::fromLatin1(old.path);
        if (now.path != old.path || now.type != old.type)
            return QStringLiteral("leaf %1 (%2) sent as %3 (%4)")
                .arg(where, QString::fromLatin1(old.type), QString::fromLatin1(now.path),
                     QString::fromLatin1(now.type));
        // A sealed part goes out as stored, its line ends made CRLF: what its
        // decoder makes of CRLF (uuencode reads a CR as data) is the stored
        // form's own.
        if (old.sealed) {
            if (withLf(now.raw) != withLf(old.raw))
                return QStringLiteral("the stored form of leaf %1 (%2) changed")
                    .arg(where, QString::fromLatin1(old.type));
            continue;
        }
        const bool text = old.type.startsWith("text/");
        if (now.decoded == old.decoded || (text && withLf(now.decoded) == withLf(old.decoded)))
            continue;
        if (!old.rewritable)
            return QStringLiteral("the decoded bytes of leaf %1 (%2) changed")
                .arg(where, QString::fromLatin1(old.type));
        QString former;
        QString written;
        if (!EmailHelper::readText(GMIME_TEXT_PART(objectAt(stored, old.path)), former))
            return QStringLiteral("leaf %1 rewritten though its text does not decode").arg(where);
        if (!EmailHelper::readText(GMIME_TEXT_PART(objectAt(sent, now.path)), written))
            return QStringLiteral("rewritten leaf %1 does not decode").arg(where);
        const QString expected = old.type == "text/html" ? EmailHelper::prependHtml(former, badges.html)
                                                         : EmailHelper::prependText(former, badges.text);
        if (withLf(written) != withLf(expected))
            return QStringLiteral("rewritten leaf %1 is not the badge and its former text").arg(where);
        ++rewritten;
    }
    if (rewritten != modified)
        return QStringLiteral("%1 parts rewritten, %2 counted").arg(rewritten).arg(modified);
    return {};
}

// Each signed, encrypted or attached part goes out as stored (in CRLF form),
// found in the stored and the sent bytes by the positions of its own parts.
// A stored part that GMime cannot hold as it is (a header line without a
// colon, which it drops) may go out in the form GMime writes it back before
// any rewrite.
QString checkSealed(const QList<QByteArray>& roots, const QByteArray& stored, GMimeMessage* original,
                    GMimeMessage* sentMessage, const QByteArray& sent)
{
    if (roots.isEmpty())
        return {};
    const QByteArray unchanged = EmailHelper::serialize(original, false);
    const GObjectPtr<GMimeMessage> reread(EmailHelper::parseMessage(unchanged));
    for (const QByteArray& root : roots) {
        const QByteArray before = sealedBytes(original, root, stored);
        if (before.isNull())
            continue;
        const QByteArray now = sealedBytes(sentMessage, root, sent);
        if (now == withCrlf(before) || (reread && now == sealedBytes(reread.get(), root, unchanged)))
            continue;
        return QStringLiteral("the signed, encrypted or attached part %1 changed").arg(QString::fromLatin1(root));
    }
    return {};
}

} // namespace

RoundTrip::Result RoundTrip::run(const QByteArray& stored)
{
    Result result;
    const GObjectPtr<GMimeMessage> probe(EmailHelper::parseMessage(stored));
    if (!probe)
        return result;

    // What the stored message holds, read from a parse of its own: the
    // rewrite changes the message it works on.
    const GObjectPtr<GMimeMessage> original(EmailHelper::parseMessage(stored));
    QList<Leaf> before;
    QList<QByteArray> roots;
    collect(g_mime_message_get_mime_part(original.get()), "body", false, before, roots);

    static const Addressing addressing;
    MessageRewrite rewrite(addressing.map, QStringLiteral("quillpost.test"), QLocale::c());
    QByteArray input = stored;
    MessageRewrite::Result rewritten;
    try {
        rewritten = rewrite.rewrite(input);
    } catch (const Exception& e) {
        result.broken = QStringLiteral("rewrite refused: ") + e.detail();
        return result;
    }
    if (holdsControlBesideLineEnds(rewritten.badges.text) || holdsControlBesideLineEnds(rewritten.badges.html)) {
        result.broken = QStringLiteral("a control character in a badge value");
        return result;
    }
    result.modified = rewritten.modifiedParts;
    if (holdsControl(rewritten.subject)) {
        result.broken = QStringLiteral("a control character in the traced subject");
        return result;
    }
    if (!rewritten.refusal.isEmpty()) {
        result.outcome = Outcome::Refused;
        result.refusal = rewritten.refusal;
        return result;
    }
    result.sent = rewritten.bytes.toByteArray();
    result.outcome = Outcome::Sent;
    if (const QString problem = lineEndsProblem(result.sent); !problem.isEmpty()) {
        result.broken = problem;
        return result;
    }
    if (const QString problem = blindCopyInTopHeader(result.sent); !problem.isEmpty()) {
        result.broken = problem;
        return result;
    }
    if (longestLine(stored) <= 998 && longestLine(result.sent) > 998) {
        result.broken = QStringLiteral("a line of %1 octets sent").arg(longestLine(result.sent));
        return result;
    }
    const GObjectPtr<GMimeMessage> sent(EmailHelper::parseMessage(result.sent));
    if (!sent) {
        result.broken = QStringLiteral("the bytes sent do not parse");
        return result;
    }
    QList<Leaf> after;
    QList<QByteArray> unusedRoots;
    collect(g_mime_message_get_mime_part(sent.get()), "body", false, after, unusedRoots);
    result.broken = checkLeaves(before, original.get(), after, sent.get(), rewritten.badges, result.modified);
    if (result.broken.isEmpty())
        result.broken = checkSealed(roots, stored, original.get(), sent.get(), result.sent);
    return result;
}
