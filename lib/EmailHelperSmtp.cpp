#include "EmailHelper.h"

#include "Exception.h"
#include "SmtpConfig.h"
#include "callbacks.h"

#include <Translator.h>

#include <QFile>

#include <curl/curl.h>

#include <memory>
#include <new>

namespace {

QString translated(const char* key)
{
    return Translator::getInstance()->string(QString::fromLatin1(key));
}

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
    CURL* pCurl = config.curl();
    if (!pCurl)
        throw Exception(prefix + translated("UndefinedSessionDescriptor"));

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

    auto check = [&](CURLcode res, const char* call) {
        if (res == CURLE_OK)
            return;
        const QString failure = config.libcurlError(res);
        throw Exception(prefix + translated("CurlFunctionFailure").arg(QString::fromLatin1(call), failure));
    };
    check(curl_easy_setopt(pCurl, CURLOPT_MAIL_FROM, resentFromBuffer.constData()),
          "curl_easy_setopt(pCurl, CURLOPT_MAIL_FROM, resentFromBuffer.constData()");
    check(curl_easy_setopt(pCurl, CURLOPT_MAIL_RCPT, pRcpts.get()),
          "curl_easy_setopt(pCurl, CURLOPT_MAIL_RCPT, pRcpts)");
    check(curl_easy_setopt(pCurl, CURLOPT_READFUNCTION, readCallback),
          "curl_easy_setopt(pCurl, CURLOPT_READFUNCTION, readCallback)");
    check(curl_easy_setopt(pCurl, CURLOPT_READDATA, &payload), "curl_easy_setopt(pCurl, CURLOPT_READDATA, &payload)");
    check(curl_easy_setopt(pCurl, CURLOPT_UPLOAD, 1L), "curl_easy_setopt(pCurl, CURLOPT_UPLOAD, 1L)");
    check(curl_easy_setopt(pCurl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(eml.size())),
          "curl_easy_setopt(pCurl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(eml.size()))");
    check(curl_easy_perform(pCurl), "curl_easy_perform(pCurl)");
}

void EmailHelper::sendSmtp(SmtpConfig& config, const QByteArray& bytes, const RecipientsMap& map)
{
    const QString prefix = QStringLiteral(
        "void EmailHelper::sendSmtp(SmtpConfig&, const QByteArray&, FullEmailAddress&, const RecipientsMap&) -> ");
    const QStringList recipients = recipientsOnlyToList(map);
    if (recipients.isEmpty())
        throw Exception(prefix + translated("NoRecipient"));

    const FullEmailAddress* sender = firstOf(map, EmailRecipient::sender);
    if (!sender)
        sender = firstOf(map, EmailRecipient::from);
    if (!sender)
        throw Exception(prefix + translated("SenderOrFromMandatory"));
    sendSmtp(config, bytes, sender->email(), recipients);
}

void EmailHelper::sendSmtp(SmtpConfig& config, const QString& path, const RecipientsMap& map)
{
    const QString prefix =
        QStringLiteral("void EmailHelper::sendSmtp(SmtpConfig&, const QString&, const EmailAddressing&) -> ");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::ExistingOnly))
        throw Exception(prefix + file.errorString());
    const QByteArray bytes = file.readAll();
    file.close();
    sendSmtp(config, bytes, map);
}
