#include "EmailHelper.h"

#include "Idna_p.h"
#include "SmtpConfig.h"
#include "SmtpConfig_p.h"
#include "SmtpFailure.h"
#include "TarnlinkUtil_p.h"
#include "callbacks_p.h"

#include <QFile>

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <new>

using TarnlinkUtil::bundleText;
using TarnlinkUtil::fail;
using TarnlinkUtil::setCurlOption;

namespace {

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The first address of a role, or null when the role is absent or empty.
const FullEmailAddress* firstOf(const RecipientsMap& map, EmailRecipient::Recipient role)
{
    const QList<FullEmailAddress*>* list = map.value(role);
    return list && !list->isEmpty() ? list->first() : nullptr;
}

// One message's upload: readCallback's pieces, then, once every byte is
// handed over, a pause while the server is still reading them, so that the
// end of the data goes only when it has them all (SmtpDialogue::holdEndOfData).
struct Upload {
    UploadPayload payload;
    SmtpDialogue* dialogue = nullptr;
};

size_t uploadCallback(char* buffer, size_t size, size_t nitems, void* userdata)
{
    auto* upload = static_cast<Upload*>(userdata);
    const size_t count = readCallback(buffer, size, nitems, &upload->payload);
    if (count == 0 && upload->dialogue->holdEndOfData())
        return CURL_READFUNC_PAUSE;
    return count;
}

// An envelope address as it goes into MAIL or RCPT: a domain that is not
// ASCII as its A-label (IDNA 2008, RFC 5891), which any server takes;
// libcurl would convert it only where the locale's character set is UTF-8.
QString envelopeForm(const QString& address)
{
    return Idna::asciiDomainAddress(address);
}

// Whether an envelope address needs the server's SMTPUTF8 extension (RFC
// 6531): a local part that is not ASCII.
bool needsSmtpUtf8(const QString& address)
{
    return std::any_of(address.cbegin(), address.cend(), [](QChar c) { return c.unicode() >= 0x80; });
}

size_t discardReply(char*, size_t size, size_t nitems, void*)
{
    return size * nitems;
}

// The server's extensions are known once the session's connection is open;
// a NOOP opens it when they are not.
void learnCapabilities(SmtpConfig& config, const QString& prefix)
{
    if (config.serverCapabilities().isEmpty()) {
        setCurlOption(config, CURLOPT_UPLOAD, 0L, prefix, "curl_easy_setopt(pCurl, CURLOPT_UPLOAD, 0L)");
        setCurlOption(config, CURLOPT_MAIL_RCPT, static_cast<curl_slist*>(nullptr), prefix,
                      "curl_easy_setopt(pCurl, CURLOPT_MAIL_RCPT, nullptr)");
        setCurlOption(config, CURLOPT_CUSTOMREQUEST, "NOOP", prefix,
                      "curl_easy_setopt(pCurl, CURLOPT_CUSTOMREQUEST, \"NOOP\")");
        setCurlOption(config, CURLOPT_WRITEFUNCTION, discardReply, prefix,
                      "curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, discardReply)");
        try {
            config.perform(prefix);
        } catch (...) {
            // The next transfer is a message's, even after a failure.
            curl_easy_setopt(config.curl(), CURLOPT_CUSTOMREQUEST, nullptr);
            throw;
        }
        setCurlOption(config, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr), prefix,
                      "curl_easy_setopt(pCurl, CURLOPT_CUSTOMREQUEST, nullptr)");
    }
}

// Refuses for good a message whose envelope needs SMTPUTF8 when the server
// does not offer it: libcurl would send the address all the same, which such
// a server refuses or garbles (RFC 6531 section 3.4).
void checkEnvelopeCharset(SmtpConfig& config, const QStringList& envelope, const QString& prefix)
{
    QString needing;
    for (const QString& address : envelope) {
        if (needsSmtpUtf8(address)) {
            needing = address;
            break;
        }
    }
    if (needing.isEmpty())
        return;
    learnCapabilities(config, prefix);
    if (config.serverOffers(QStringLiteral("SMTPUTF8")))
        return;
    const QString reason = bundleText("SmtpUtf8NotOffered").arg(needing);
    throw SmtpFailure::refusedForGood(prefix + reason, reason);
}

// The size libcurl is told: more than it will send. libcurl 7.88 counts the
// dots it doubles (RFC 5321 section 4.5.2) among the bytes it sent and ends
// the upload once the count equals the size, which, with dots doubled, can
// come before the last bytes are read; and an upload ended that way never
// asks for its end, which the session holds back while the server is still
// reading. The server learns it in SIZE (RFC 1870): an estimate, a few
// octets over.
curl_off_t announcedSize(const QByteArray& eml)
{
    // At most one dot doubled per line that starts with one.
    return eml.size() + eml.count("\n.") + (eml.startsWith('.') ? 1 : 0) + 1;
}

} // namespace

void EmailHelper::checkEightBitOffered(SmtpConfig& config)
{
    const QString prefix = QStringLiteral("void EmailHelper::checkEightBitOffered(SmtpConfig&) -> ");
    learnCapabilities(config, prefix);
    if (!config.serverOffers(QStringLiteral("8BITMIME")))
        fail(prefix, bundleText("EightBitNot8BitMime"));
}

void EmailHelper::sendSmtp(SmtpConfig& config, const QByteArray& eml, const QString& sender,
                           const QStringList& recipients)
{
    const QString prefix =
        QStringLiteral("EmailHelper::sendSmtp(CURL*, const QByteArray&, const QString&, const QStringList&) -> ");
    if (!config.curl())
        fail(prefix, bundleText("UndefinedSessionDescriptor"));

    QStringList envelope;
    for (const QString& address : QStringList{sender} + recipients)
        envelope.append(envelopeForm(address));
    checkEnvelopeCharset(config, envelope, prefix);

    const QByteArray resentFromBuffer = QStringLiteral("<%1>").arg(envelope.first()).toUtf8();
    SlistPtr pRcpts;
    for (const QString& recipient : envelope.mid(1)) {
        const QByteArray address = QStringLiteral("<%1>").arg(recipient).toUtf8();
        curl_slist* appended = curl_slist_append(pRcpts.get(), address.constData());
        if (!appended)
            throw std::bad_alloc();
        if (!pRcpts)
            pRcpts.reset(appended);
    }
    // libcurl reads the bytes straight from the caller's array.
    Upload payload{{&eml, 0}, SmtpConfigPrivate::of(config).dialogue.get()};

    setCurlOption(config, CURLOPT_MAIL_FROM, resentFromBuffer.constData(), prefix,
                  "curl_easy_setopt(pCurl, CURLOPT_MAIL_FROM, resentFromBuffer.constData()");
    setCurlOption(config, CURLOPT_MAIL_RCPT, pRcpts.get(), prefix,
                  "curl_easy_setopt(pCurl, CURLOPT_MAIL_RCPT, pRcpts)");
    // The call texts name readCallback, which does the reading, as they
    // always have.
    setCurlOption(config, CURLOPT_READFUNCTION, uploadCallback, prefix,
                  "curl_easy_setopt(pCurl, CURLOPT_READFUNCTION, readCallback)");
    setCurlOption(config, CURLOPT_READDATA, &payload, prefix, "curl_easy_setopt(pCurl, CURLOPT_READDATA, &payload)");
    setCurlOption(config, CURLOPT_UPLOAD, 1L, prefix, "curl_easy_setopt(pCurl, CURLOPT_UPLOAD, 1L)");
    setCurlOption(config, CURLOPT_INFILESIZE_LARGE, announcedSize(eml), prefix,
                  "curl_easy_setopt(pCurl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(eml.size()))");
    config.perform(prefix);
}

void EmailHelper::sendSmtp(SmtpConfig& config, const QByteArray& bytes, const RecipientsMap& map)
{
    const QString prefix = QStringLiteral(
        "void EmailHelper::sendSmtp(SmtpConfig&, const QByteArray&, FullEmailAddress&, const RecipientsMap&) -> ");
    const QStringList recipients = recipientsOnlyToList(map);
    if (recipients.isEmpty())
        fail(prefix, bundleText("NoRecipient"));

    const FullEmailAddress* sender = firstOf(map, EmailRecipient::sender);
    if (!sender)
        sender = firstOf(map, EmailRecipient::from);
    if (!sender)
        fail(prefix, bundleText("SenderOrFromMandatory"));
    sendSmtp(config, bytes, sender->email(), recipients);
}

void EmailHelper::sendSmtp(SmtpConfig& config, const QString& path, const RecipientsMap& map)
{
    const QString prefix =
        QStringLiteral("void EmailHelper::sendSmtp(SmtpConfig&, const QString&, const EmailAddressing&) -> ");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::ExistingOnly))
        fail(prefix, file.errorString());
    const QByteArray bytes = file.readAll();
    file.close();
    sendSmtp(config, bytes, map);
}
