#include "MessageRewrite.h"

#include "AuthorIdentity_p.h"
#include "BodyWalk_p.h"
#include "DmarcLookup.h"
#include "EmailHelper.h"
#include "Exception.h"
#include "HeaderFields_p.h"
#include "LineEnds_p.h"
#include "MessageSplice_p.h"
#include "MessageWrap_p.h"
#include "StoredMessage_p.h"
#include "TarnlinkUtil_p.h"

#include <algorithm>
#include <utility>

using TarnlinkUtil::bundleText;
using TarnlinkUtil::fail;

namespace {

struct ParserWarning {
    gint64 offset;
    GMimeParserWarning code;
};

// The warnings of GMime's parser that tell of a structure it read only by
// repairing it: a header line dropped, a multipart cut short or without a
// boundary, a part without header fields or content, nesting past its
// limit, a content type or a field that contradicts another. Inside a part
// that must go out as stored, they keep the message. Those about values it
// reads leniently (a duplicated field, unencoded 8-bit text, an invalid
// encoded word or address list, a duplicated or invalid parameter) do not:
// the bytes go out as they were, and real signed mail is full of them.
const char* structuralWarning(GMimeParserWarning code)
{
    switch (code) {
    case GMIME_CRIT_INVALID_HEADER_NAME:
        return "ParserInvalidHeader";
    case GMIME_WARN_MALFORMED_MULTIPART:
    case GMIME_WARN_TRUNCATED_MESSAGE:
    case GMIME_WARN_MALFORMED_MESSAGE:
        return "ParserCutShort";
    case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY:
        return "ParserNoBoundary";
    case GMIME_CRIT_NESTING_OVERFLOW:
        return "ParserTooDeep";
    case GMIME_WARN_PART_WITHOUT_CONTENT:
    case GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT:
        return "ParserEmptyPart";
    case GMIME_WARN_INVALID_CONTENT_TYPE:
        return "ParserInvalidType";
    case GMIME_CRIT_CONFLICTING_HEADER:
    case GMIME_CRIT_CONFLICTING_PARAMETER:
        return "ParserConflict";
    default:
        return nullptr;
    }
}

// The structural warnings of one parse. The parser's options go into every
// header list of the message, with this callback: warnings raised once the
// parse is over (fields edited later) are not the stored message's.
struct ParserWarnings {
    QList<ParserWarning> found;
    bool parsing = true;

    static void record(gint64 offset, GMimeParserWarning code, const gchar*, gpointer data)
    {
        auto* warnings = static_cast<ParserWarnings*>(data);
        if (warnings->parsing && structuralWarning(code))
            warnings->found.append({offset, code});
    }
};

// The name of the field whose line starts at offset of a header block
// written with CRLF line ends, for a line naming it.
QString longFieldName(QByteArrayView block, qsizetype offset)
{
    qsizetype start = offset;
    while (start > 0 && (block.at(start) == ' ' || block.at(start) == '\t')) {
        const qsizetype previous = start >= 2 ? QByteArrayView(block.first(start - 1)).lastIndexOf('\n') : -1;
        start = previous + 1;
    }
    QByteArrayView line = block.sliced(start, qMin<qsizetype>(block.size() - start, 200));
    const qsizetype colon = line.indexOf(':');
    line = colon < 0 ? line.first(qMin<qsizetype>(line.size(), 40)) : line.first(colon);
    return EmailHelper::printable(QString::fromUtf8(line.trimmed()));
}

// The mailbox that a rewritten From names: the first configured author,
// else the sender.
const FullEmailAddress* resendingMailbox(const RecipientsMap& addressing)
{
    for (EmailRecipient::Recipient role : {EmailRecipient::from, EmailRecipient::sender}) {
        const QList<FullEmailAddress*>* list = addressing.value(role);
        if (list && !list->isEmpty())
            return list->first();
    }
    return nullptr;
}

} // namespace

MessageRewrite::MessageRewrite(const RecipientsMap& addressing, const QString& domain, const QLocale& locale)
    : m_addressing(addressing)
    , m_domain(domain.toUtf8())
    , m_resentBlock(addressing, domain)
    , m_badges(locale)
{
}

MessageRewrite::~MessageRewrite() = default;

MessageRewrite::Result MessageRewrite::wrap(const QByteArray& stored, GMimeMessage* message, Result result)
{
    const MessageWrap::Wrapped wrapped = MessageWrap::build(stored, message, m_addressing, m_domain, result.badges);
    result.needsEightBitMime = wrapped.eightBit;
    result.modifiedParts = 0;
    if (!m_output || m_output->len > KeptOutputSize)
        m_output.reset(g_byte_array_new());
    g_byte_array_set_size(m_output.get(), 0);
    g_byte_array_append(m_output.get(), reinterpret_cast<const guint8*>(wrapped.bytes.constData()),
                        guint(wrapped.bytes.size()));
    const QByteArrayView written(reinterpret_cast<const char*>(m_output->data), qsizetype(m_output->len));
    try {
        EmailHelper::checkTransmittable(QByteArray::fromRawData(written.data(), written.size()));
        result.bytes = written;
    } catch (const Exception& e) {
        result.refusal = e.detail();
    }
    return result;
}

bool MessageRewrite::rewritesAuthor(GMimeMessage* message, QList<MessageNotice>& notices) const
{
    switch (m_fromRewrite.mode) {
    case FromRewrite::Mode::Never:
        return false;
    case FromRewrite::Mode::Always:
        return true;
    case FromRewrite::Mode::Foreign:
        // An author without a domain of its own is no one's own.
        return !m_fromRewrite.ownDomains.contains(AuthorIdentity::authorDomain(message));
    case FromRewrite::Mode::Dmarc:
        break;
    }
    const QString domain = AuthorIdentity::authorDomain(message);
    if (domain.isEmpty() || !m_fromRewrite.dmarc)
        return true;
    const DmarcLookup::Answer answer = m_fromRewrite.dmarc->policyOf(domain);
    // Not knowing, the safe side: a rewritten From reaches its reader.
    if (!answer.failure.isEmpty())
        notices.append({MessageNotice::Severity::Warning, bundleText("DmarcLookupFailed").arg(domain, answer.failure)});
    return answer.enforced();
}

MessageRewrite::Result MessageRewrite::rewrite(QByteArray& stored)
{
    // Deliberately the engine's name (see Exception.h).
    const QString prefix = QStringLiteral("void EmailResender::resend(QByteArray&, RecipientsMap, const QString&) -> ");
    const QString refusalPrefix = QStringLiteral("MessageRewrite::Result MessageRewrite::rewrite(QByteArray&) -> ");
    if (!m_addressing.contains(EmailRecipient::sender) && !m_addressing.contains(EmailRecipient::from))
        fail(prefix, bundleText("UndefinedFromAddress"));
    if (!m_addressing.contains(EmailRecipient::to) && !m_addressing.contains(EmailRecipient::cc)
        && !m_addressing.contains(EmailRecipient::bcc))
        fail(prefix, bundleText("UndefinedRecipient"));

    // The stored bytes live here until the result is written, and go with
    // the message.
    const QByteArray bytes = std::exchange(stored, QByteArray());
    ParserWarnings warnings;
    GObjectPtr<GMimeMessage> message;
    {
        const GMimeParserOptionsPtr options(g_mime_parser_options_new());
        g_mime_parser_options_set_warning_callback(options.get(), ParserWarnings::record, &warnings);
        message.reset(StoredMessage::parse(bytes, options.get()));
    }
    warnings.parsing = false;
    if (!message)
        fail(prefix, bundleText("IllegalEmailRawData"));
    Result result;
    BodyWalk walk(result.badges.text, result.badges.html, &bytes);
    const MessageSplice splice(bytes);
    // A NUL in the top header block: GMime reads the field up to it, and the
    // wire carries none.
    if (walk.storedHasNul()) {
        const QByteArray name = HeaderFields::nulFieldName(bytes, 0, splice.bodyStart());
        if (!name.isNull()) {
            result.refusal =
                refusalPrefix + bundleText("NulInHeaderField").arg(EmailHelper::printable(QString::fromLatin1(name)));
            return result;
        }
    }
    // A CR that does not end a line, in the top header block: readers split
    // the fields there in different ways (one sees a field where GMime sees
    // none), and the wire carries no bare CR (RFC 5322 section 2.2).
    {
        const QByteArrayView header = QByteArrayView(bytes).first(qMin<qsizetype>(splice.bodyStart(), bytes.size()));
        for (qsizetype at = header.indexOf('\r'); at >= 0; at = header.indexOf('\r', at + 1)) {
            if (at + 1 < header.size() && header.at(at + 1) != '\n') {
                result.refusal = refusalPrefix + bundleText("BareCrInHeader").arg(at);
                return result;
            }
        }
    }
    // Every field of the top header block is written by GMime: whole, as
    // the badges and the trace read it, and 7-bit where it can be.
    bool repaired = false;
    HeaderFields::repair(g_mime_object_get_header_list(GMIME_OBJECT(message.get())), bytes, walk.storedHasNul(), false,
                         repaired);
    const bool headerEncoded = walk.storedHasEightBit() && HeaderFields::encodeEightBit(GMIME_OBJECT(message.get()));
    const bool headerFolded = HeaderFields::foldLongLines(GMIME_OBJECT(message.get()));

    result.badges = m_badges.render(message.get());
    if (!m_resentBlock.isValid())
        fail(prefix, m_resentBlock.errorText());
    // A subject is the stored message's text: a line end in it must not
    // forge a line of the caller's trace.
    result.subject = EmailHelper::printable(EmailHelper::emailSubject(message.get()));
    if (const char* id = g_mime_message_get_message_id(message.get()))
        result.messageId = EmailHelper::printable(QLatin1Char('<') + QString::fromUtf8(id) + QLatin1Char('>'));
    const FullEmailAddress* resending = resendingMailbox(m_addressing);
    result.authorRewritten = resending && rewritesAuthor(message.get(), result.notices);
    if (result.authorRewritten && m_fromRewrite.style == FromRewrite::Style::Wrap)
        return wrap(bytes, message.get(), std::move(result));
    m_resentBlock.addTo(message.get());
    if (result.authorRewritten)
        AuthorIdentity::rewriteHeader(message.get(), *resending);
    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    walk.run(top);
    walk.finish(message.get(), headerEncoded || headerFolded);
    result.modifiedParts = walk.count();
    result.notices.append(walk.notices());

    if (!walk.refusal().isEmpty()) {
        result.refusal = refusalPrefix + walk.refusal();
        return result;
    }
    QList<MessageSplice::Range> sealed;
    for (const BodyWalk::Place& place : walk.sealed()) {
        const MessageSplice::Range range = splice.sealedRange(place);
        if (!range.isValid())
            continue;
        sealed.append(range);
        // A line that the wire does not carry, in bytes that must go as stored.
        const qsizetype longLine =
            LineEnds::longLine(QByteArrayView(bytes).sliced(range.start, range.end - range.start));
        if (longLine >= 0) {
            result.refusal = refusalPrefix + bundleText("LongLineInSealedPart").arg(range.start + longLine);
            return result;
        }
    }
    for (const ParserWarning& warning : std::as_const(warnings.found)) {
        const qint64 at = warning.offset < 0 ? bytes.size() : warning.offset;
        const QString what = bundleText(structuralWarning(warning.code));
        // Past this depth, GMime reads no more delimiters: the parts it
        // found cannot be told apart in the stored bytes.
        if (warning.code == GMIME_CRIT_NESTING_OVERFLOW) {
            result.refusal = refusalPrefix + bundleText("UnreadableNesting").arg(what).arg(at);
            return result;
        }
        for (const MessageSplice::Range& range : std::as_const(sealed)) {
            if (warning.offset < 0 ? range.toEnd : range.readFrom <= at && at < range.end) {
                result.refusal = refusalPrefix + bundleText("SealedPartMisread").arg(what).arg(at);
                return result;
            }
        }
    }

    // The buffer serves the next message, unless the last one grew it large.
    if (!m_output || m_output->len > KeptOutputSize)
        m_output.reset(g_byte_array_new());
    GByteArray* out = m_output.get();
    g_byte_array_set_size(out, 0);
    {
        const GMimeFormatOptionsPtr options(g_mime_format_options_new());
        g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
        const GCharPtr header(g_mime_object_get_headers(GMIME_OBJECT(message.get()), options.get()));
        LineEnds::appendCrlf(out, QByteArrayView(header.get()));
        const QByteArray finished = HeaderFields::finishBlock(
            QByteArrayView(reinterpret_cast<const char*>(out->data), qsizetype(out->len)), true);
        if (!finished.isNull()) {
            g_byte_array_set_size(out, 0);
            g_byte_array_append(out, reinterpret_cast<const guint8*>(finished.constData()), guint(finished.size()));
        }
        g_byte_array_append(out, reinterpret_cast<const guint8*>("\r\n"), 2);
    }
    const bool topWhole = std::any_of(walk.edits().cbegin(), walk.edits().cend(), [](const BodyWalk::Edit& edit) {
        return edit.whole && edit.place.path.isEmpty();
    });
    QList<MessageSplice::Range> cuts;
    for (const BodyWalk::Face& face : walk.faces())
        cuts.append(splice.faceRange(face));
    QString why;
    if (top && !splice.appendBody(out, top, topWhole, walk.edits(), sealed, cuts, why)) {
        result.refusal = refusalPrefix + why;
        return result;
    }
    message.reset();

    const QByteArrayView written(reinterpret_cast<const char*>(out->data), qsizetype(out->len));
    // What no fold or encoding shortened: a header line without white
    // space (RFC 5322 section 2.2.3 folds only there), or any other line
    // the rewrite left as stored.
    const qsizetype longLine = LineEnds::longLine(written);
    if (longLine >= 0) {
        const qsizetype headerEnd = written.indexOf("\r\n\r\n");
        if (longLine < headerEnd)
            result.refusal = refusalPrefix + bundleText("LongHeaderLine").arg(longFieldName(written, longLine));
        else
            result.refusal = refusalPrefix + bundleText("LongLine").arg(longLine);
        return result;
    }
    try {
        EmailHelper::checkTransmittable(QByteArray::fromRawData(written.data(), written.size()));
        result.bytes = written;
    } catch (const Exception& e) {
        result.refusal = e.detail();
    }
    return result;
}
