#include "EmailHelper.h"

#include "SmtpConfig.h"
#include "TarnlinkUtil_p.h"
#include "callbacks.h"

#include <QFile>

#include <curl/curl.h>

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

} // namespace

void EmailHelper::sendSmtp(SmtpConfig& config, const QByteArray& eml, const QString& sender,
                           const QStringList& recipients)
{
    const QString prefix =
        QStringLiteral("EmailHelper::sendSmtp(CURL*, const QByteArray&, const QString&, const QStringList&) -> ");
    if (!config.curl())
        fail(prefix, bundleText("UndefinedSessionDescriptor"));

    const QByteArray resentFromBuffer = QStringLiteral("<%1>").arg(sender).toUtf8();
    SlistPtr pRcpts;
    for (const QString& recipient : recipients) {
        const QByteArray address = QStringLiteral("<%1>").arg(recipient).toUtf8();
        curl_slist* appended = curl_slist_append(pRcpts.get(), address.constData());
        if (!appended)
            throw std::bad_alloc();
        if (!pRcpts)
            pRcpts.reset(appended);
    }
    // libcurl reads the bytes straight from the caller's array.
    UploadPayload payload{&eml, 0};

    setCurlOption(config, CURLOPT_MAIL_FROM, resentFromBuffer.constData(), prefix,
                  "curl_easy_setopt(pCurl, CURLOPT_MAIL_FROM, resentFromBuffer.constData()");
    setCurlOption(config, CURLOPT_MAIL_RCPT, pRcpts.get(), prefix,
                  "curl_easy_setopt(pCurl, CURLOPT_MAIL_RCPT, pRcpts)");
    setCurlOption(config, CURLOPT_READFUNCTION, readCallback, prefix,
                  "curl_easy_setopt(pCurl, CURLOPT_READFUNCTION, readCallback)");
    setCurlOption(config, CURLOPT_READDATA, &payload, prefix, "curl_easy_setopt(pCurl, CURLOPT_READDATA, &payload)");
    setCurlOption(config, CURLOPT_UPLOAD, 1L, prefix, "curl_easy_setopt(pCurl, CURLOPT_UPLOAD, 1L)");
    setCurlOption(config, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(eml.size()), prefix,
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
