#include "callbacks_p.h"

#include "SmtpDialogue_p.h"

#include "TarnlinkUtil_p.h"

#include <JournalStream.h>

#include <QString>

#include <algorithm>
#include <cstring>

namespace {

// The block that the client sent, with every credential of the AUTH
// exchange replaced by a fixed mask, so that not even its length shows: the
// initial response after "AUTH <mechanism>" (RFC 4954 section 4) and every
// line that is not a command, which are the SASL responses (base64 user name
// and password of LOGIN, PLAIN, CRAM-MD5 and DIGEST-MD5 answers). A base64
// response holds no blank, so it can only pass for one of the bare commands
// (DATA, QUIT...), which decode to three or six bytes with a control character.
QByteArray maskCredentials(const char* data, size_t size)
{
    static const QByteArray mask = QByteArrayLiteral("****");
    const QByteArray block = QByteArray::fromRawData(data, static_cast<qsizetype>(size));
    QByteArray masked;
    masked.reserve(block.size());
    qsizetype start = 0;
    while (start < block.size()) {
        qsizetype end = block.indexOf('\n', start);
        end = end < 0 ? block.size() : end + 1;
        qsizetype contentEnd = end;
        while (contentEnd > start && (block.at(contentEnd - 1) == '\n' || block.at(contentEnd - 1) == '\r'))
            --contentEnd;
        const QByteArray content = block.mid(start, contentEnd - start);
        const QByteArray lineEnd = block.mid(contentEnd, end - contentEnd);
        const qsizetype blank = content.indexOf(' ');
        const QByteArray verb = blank < 0 ? content : content.left(blank);

        if (verb == "AUTH" && blank >= 0) {
            const qsizetype secondBlank = content.indexOf(' ', blank + 1);
            masked += secondBlank < 0 ? content : content.left(secondBlank + 1) + mask;
        } else if (content.isEmpty() || SmtpDialogue::isCommand(verb)) {
            masked += content;
        } else {
            masked += mask;
        }
        masked += lineEnd;
        start = end;
    }
    return masked;
}

// Trace text in one call on the stream, which holds the stream's lock: the
// lines of two threads never mix. On the journal, every line carries the
// debug priority.
void writeTrace(FILE* stream, const QByteArray& text)
{
    const QByteArray lines =
        JournalStream::withPriority(text, JournalStream::Debug, JournalStream::isJournal(fileno(stream)));
    fwrite(lines.constData(), 1, static_cast<size_t>(lines.size()), stream);
    fflush(stream);
}

QByteArray block(const char* marker, const char* data, size_t size)
{
    return QByteArray(marker) + QByteArray(data, static_cast<qsizetype>(size));
}

void dumpLabelled(const char* direction, const char* key, unsigned char* data, size_t size)
{
    const QByteArray label = (QString::fromLatin1(direction) + TarnlinkUtil::bundleText(key)).toUtf8();
    dump(label.constData(), stdout, data, size);
}

// The pieces of one block under the stream's lock: the blocks of sessions
// that run side by side do not mix.
class StreamLock
{
public:
    explicit StreamLock(FILE* stream)
        : m_stream(stream)
    {
        flockfile(m_stream);
    }
    ~StreamLock() { funlockfile(m_stream); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    FILE* m_stream;
};

} // namespace

int debugCallback(CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* /*userptr*/)
{
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    const StreamLock lock(stdout);
    switch (type) {
    case CURLINFO_TEXT:
        writeTrace(stdout, QByteArray(data, static_cast<qsizetype>(size)));
        break;
    case CURLINFO_HEADER_IN:
        dumpLabelled("<= ", "HeaderReceiving", bytes, size);
        break;
    case CURLINFO_HEADER_OUT: {
        QByteArray masked = maskCredentials(data, size);
        dumpLabelled("=> ", "HeaderSending", reinterpret_cast<unsigned char*>(masked.data()),
                     static_cast<size_t>(masked.size()));
        break;
    }
    case CURLINFO_DATA_IN:
        dumpLabelled("<= ", "DataReceiving", bytes, size);
        break;
    case CURLINFO_DATA_OUT:
        dumpLabelled("=> ", "DataSending", bytes, size);
        break;
    case CURLINFO_SSL_DATA_IN:
        dumpLabelled("<= ", "SslDataReceiving", bytes, size);
        break;
    case CURLINFO_SSL_DATA_OUT:
        dumpLabelled("=> ", "SslDataSending", bytes, size);
        break;
    default:
        break;
    }
    return 0;
}

int dialogCallback(CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* /*userptr*/)
{
    const StreamLock lock(stderr);
    switch (type) {
    case CURLINFO_TEXT:
        writeTrace(stderr, block("* ", data, size));
        break;
    case CURLINFO_HEADER_IN:
        writeTrace(stderr, block("< ", data, size));
        break;
    case CURLINFO_HEADER_OUT: {
        const QByteArray masked = maskCredentials(data, size);
        writeTrace(stderr, block("> ", masked.constData(), static_cast<size_t>(masked.size())));
        break;
    }
    default:
        break;
    }
    return 0;
}

void dump(const char* text, FILE* stream, unsigned char* ptr, size_t size)
{
    constexpr size_t width = 16;
    // Formatted whole, then written in one call.
    QByteArray lines(text);
    char piece[64];
    snprintf(piece, sizeof piece, ", %ld octets (0x%8.8lx)\n", static_cast<long>(size),
             static_cast<unsigned long>(size));
    lines += piece;
    for (size_t offset = 0; offset < size; offset += width) {
        snprintf(piece, sizeof piece, "%4.4lx: ", static_cast<unsigned long>(offset));
        lines += piece;
        for (size_t column = 0; column < width; ++column) {
            if (offset + column < size) {
                snprintf(piece, sizeof piece, "%02x ", ptr[offset + column]);
                lines += piece;
            } else {
                lines += "   ";
            }
        }
        for (size_t column = 0; column < width && offset + column < size; ++column) {
            const unsigned char byte = ptr[offset + column];
            lines += static_cast<char>(byte >= 0x20 && byte <= 0x7F ? byte : '.');
        }
        lines += '\n';
    }
    lines += '\n';
    writeTrace(stream, lines);
}

size_t readCallback(char* buffer, size_t size, size_t nitems, void* userdata)
{
    auto* payload = static_cast<UploadPayload*>(userdata);
    const auto total = static_cast<size_t>(payload->data->size());
    const auto offset = static_cast<size_t>(payload->offset);
    const size_t remaining = offset < total ? total - offset : 0;
    const size_t count = std::min(size * nitems, remaining);
    if (count > 0)
        std::memcpy(buffer, payload->data->constData() + offset, count);
    payload->offset += static_cast<qint64>(count);
    return count;
}
