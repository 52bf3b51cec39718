#pragma once

// Internal to libtarnlink: what an SmtpSession holds, and the steps of a
// session, which SmtpConfig and SmtpServerCheck run too.

#include "SmtpDialogue_p.h"
#include "SmtpSession.h"

#include <QString>

#include <curl/curl.h>

#include <functional>
#include <memory>

class SmtpSessionPrivate
{
public:
    static SmtpSessionPrivate& of(SmtpSession& session) { return *session.d; }
    static const SmtpSessionPrivate& of(const SmtpSession& session) { return *session.d; }

    // Whether the session logs in (see SmtpSettings::logsIn).
    bool hasCredentials() const { return settings.logsIn(!bearerToken.isNull()); }

    void ensureHandle(const QString& prefix) const;

    // Before each transfer: nothing said yet, no failure text of libcurl's.
    void beginTransfer();
    // libcurl's words for the last failure, or for code.
    QString curlMessage(CURLcode code) const;
    // "libcurl : (<code>)  -> " and curlMessage(code).
    QString libcurlError(CURLcode code) const;
    // Shuts the connection of a failed transfer down, so that the next
    // transfer starts on a fresh one.
    void abandonConnection();
    // Puts text in libcurl's error buffer, for libcurlError.
    void setErrorText(const QString& text);
    // A login that failed before any AUTH (failure.loginNotOffered): the
    // configured mechanism and those the server offers.
    QString loginNotOfferedText(const SmtpDialogue::Failure& failure) const;

    // Runs one transfer with the options set on the handle. A failure throws
    // SmtpFailure (prefix, then the libcurl failure and the server's
    // refusing reply) and gives the connection up.
    void perform(const QString& prefix);
    // The server's reply to the end of the data of the last transfer, empty
    // after a failure.
    QString lastReply;

    // Opens the connection with a NOOP when the server's extensions are not
    // known yet. A failure throws SmtpFailure.
    void learnCapabilities(const QString& prefix);
    // See SmtpSession::checkEightBitOffered; failures prefixed by prefix.
    void checkEightBitOffered(const QString& prefix);

    // Sends eml to the envelope, failures prefixed by prefix.
    void send(const SmtpEnvelope& envelope, const QByteArray& eml, const QString& prefix);

    void initSmtpUrl();
    void initEncryption();
    void initAuthentication();
    void initSender();

    struct CurlDeleter {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };

    SmtpSettings settings;
    QString bearerToken;
    std::function<void()> activity;
    std::function<bool()> stopRequested;
    // What the session said, for the waits and the failures. The handle
    // points to it: declared first, it is destroyed after the handle.
    std::unique_ptr<SmtpDialogue> dialogue;
    std::unique_ptr<CURL, CurlDeleter> curl;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    QString ehloNameInUse;
};
