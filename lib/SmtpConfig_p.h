#pragma once

// Internal to libtarnlink: what a SmtpConfig holds, and the steps of its
// session, which SmtpServerCheck also runs on a session of its own.

#include "SmtpConfig.h"
#include "SmtpDialogue_p.h"

#include <QLocale>
#include <QString>

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>

class SmtpConfigPrivate
{
public:
    // What a copy takes: everything but the session.
    struct Settings {
        QLocale locale;
        QString host;
        quint16 port = 25;
        EmailTransport::Transport transport = EmailTransport::clear;
        EmailAuthMode::AuthMode authMode = EmailAuthMode::none;
        // The optional texts: a present one is never null, so that the
        // accessors tell it from an absent one.
        std::optional<QString> user;
        std::optional<QString> password;
        std::optional<QString> bearerToken;
        bool certVerified = true;
        std::optional<QString> caDirCerts;
        std::optional<QString> caCertFile;
        FullEmailAddress sender;
        ::verboseMode verboseMode = VerboseNone;
        int stallTimeout = SmtpConfig::DefaultStallTimeout;
        int finalReplyTimeout = SmtpConfig::DefaultFinalReplyTimeout;
        QString ehloName;
        std::function<void()> activity;
        std::function<bool()> stopRequested;
    };

    SmtpConfigPrivate(const SmtpConfig& owner, Settings settings);

    static SmtpConfigPrivate& of(SmtpConfig& config) { return *config.d; }
    static const SmtpConfigPrivate& of(const SmtpConfig& config) { return *config.d; }

    // Whether the settings log in: a mechanism, an account name, and the
    // password or, for the OAuth mechanisms, the bearer token.
    bool hasCredentials() const;

    void ensureClosed(const QString& prefix) const;
    void ensureHandle(const QString& prefix) const;

    // Before each transfer: nothing said yet, no failure text of libcurl's.
    void beginTransfer();
    // libcurl's words for the last failure, or for code.
    QString curlMessage(CURLcode code) const;
    // Shuts the connection of a failed transfer down, so that the next
    // transfer starts on a fresh one.
    void abandonConnection();
    // Puts text in libcurl's error buffer, for libcurlError.
    void setErrorText(const QString& text);
    // A login that failed before any AUTH (failure.loginNotOffered): the
    // configured mechanism and those the server offers.
    QString loginNotOfferedText(const SmtpDialogue::Failure& failure) const;

    void initSmtpUrl();
    void initEncryption();
    void initAuthentication();
    void initSender();

    struct CurlDeleter {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };

    const SmtpConfig& owner;
    Settings settings;
    // What the session said, for the waits and the failures. The handle
    // points to it: declared first, it is destroyed after the handle.
    std::unique_ptr<SmtpDialogue> dialogue;
    std::unique_ptr<CURL, CurlDeleter> curl;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    QString ehloNameInUse;
    QString lastReply;
};
