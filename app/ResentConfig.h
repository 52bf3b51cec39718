#pragma once

#include <EmailAuthMode.h>
#include <EmailRecipient.h>
#include <EmailTransport.h>
#include <FromRewrite.h>
#include <FullEmailAddress.h>
#include <RecipientsMap.h>
#include <SmtpEnvelope.h>
#include <SmtpSettings.h>
#include <VerboseMode.h>

#include <QList>
#include <QString>

#include <memory>
#include <optional>

class OAuthTokenSource;
class QJsonObject;

// The program's configuration, read whole from a JSON file. It is a value:
// load() makes a new one or throws, so that a file that does not load
// changes nothing, and a key absent from the file is absent from the
// configuration it gives. The running service holds it through
// RunningConfig, which puts a new one in force at a reload.
//
// It owns every list and address of its addressing; the copies of the map
// that addressing() hands out only borrow them. The clear SMTP password and
// OAuth secrets are held in memory only and never appear in a message. Once
// loaded, it is only read, from any number of threads: what changes while
// the service runs (the OAuth tokens, the pace) lives in SessionServices.
class ResentConfig
{
public:
    // Every setting at its default, no address: what a file fills.
    ResentConfig();
    ~ResentConfig();
    ResentConfig(const ResentConfig&) = delete;
    ResentConfig& operator=(const ResentConfig&) = delete;

    // The configuration of the JSON file at path; throws Exception at the
    // first failing key.
    static std::unique_ptr<ResentConfig> load(const QString& path);

    // What a reload puts in force: this configuration's file read again into
    // a new configuration, but for "oneShot" and the SMTP settings, which
    // are this one's (the file's keys for them are not read). Throws
    // Exception as load() does.
    std::unique_ptr<ResentConfig> reloaded() const;

    // The addresses of an RFC 5322 address list, in order (see
    // EmailHelper::parseAddressList): a new list owned by the caller, or
    // null when the text holds none. Throws Exception naming an address
    // that cannot be used: none is ever dropped.
    static QList<FullEmailAddress*>* stringToFullEmailAddesses(const QString& text);

    QString configFile() const { return m_configFile; }
    QString sourcePath() const { return m_sourcePath; }

    int timeBeforeNewLoop() const { return m_timeBeforeNewLoop; }
    // Minutes, from 1 to 60; throws Exception otherwise.
    void setTimeBeforeNewLoop(int minutes);

    bool isOneShot() const { return m_oneShot; }
    void setOneShot(bool oneShot) { m_oneShot = oneShot; }

    bool isRecursive() const { return m_recursive; }
    void setRecursive(bool recursive) { m_recursive = recursive; }

    bool deletAfterSending() const { return m_deleteAfterSending; }
    void setDeleteAfterSending(bool deleteAfterSending) { m_deleteAfterSending = deleteAfterSending; }

    // Seconds a file must have rested since its last change before it is
    // sent; 0: any file goes.
    int minFileAge() const { return m_minFileAge; }
    // From 0 to 3600; throws Exception otherwise.
    void setMinFileAge(int seconds);

    // Whether a file that appears in the source directory starts a cycle a
    // moment later, without waiting for the timer.
    bool isImmediatePickup() const { return m_immediatePickup; }
    void setImmediatePickup(bool immediate) { m_immediatePickup = immediate; }

    // Where messages refused for good are moved (the "failedDir" key), or
    // null: they stay.
    const QString* refusedDir() const { return optionalText(m_refusedDir); }

    // Where the service writes its metrics at the end of every cycle, in
    // Prometheus's text format (the "metricsFile" key), or null: nowhere.
    const QString* metricsFile() const { return optionalText(m_metricsFile); }

    // The name the metrics give this service (the "serviceName" key; by
    // default the configuration file's name without its extension).
    const QString& serviceName() const { return m_serviceName; }

    // How many SMTP sessions a cycle sends over at once, each with its own
    // connection and login: from 1 to MaxSmtpSessions.
    int smtpSessions() const { return m_smtpSessions; }
    // The most messages sent in a minute over all the sessions, spread
    // evenly; 0: no limit.
    int maxMessagesPerMinute() const { return m_maxMessagesPerMinute; }
    // Hours a message may be kept after the server first refused it
    // temporarily, before it is treated as refused for good; 0: for ever.
    int maxRetryHours() const { return m_maxRetryHours; }

    static constexpr int MaxSmtpSessions = 16;
    static constexpr int MaxMessagesPerMinute = 60000;
    static constexpr int MaxRetryHours = 8760;

    bool isCertVerified() const { return m_certVerified; }

    QString smtpHost() const { return m_smtpHost; }

    quint16 smtpPort() const { return m_smtpPort; }

    EmailTransport::Transport smtpTransport() const { return m_smtpTransport; }

    EmailAuthMode::AuthMode smtpAuthentication() const { return m_smtpAuthentication; }

    // Optional texts: null when absent.
    const QString* smtpUser() const { return optionalText(m_smtpUser); }

    // The clear password, or null when none is configured.
    const QString* smtpPassword() const { return optionalText(m_smtpPassword); }
    // Takes a prefixed password ("E", "B" or "C" and the password in that
    // form) and keeps the clear password; throws Exception otherwise.
    void setSmtpPassword(const QString& prefixed);

    // Where the sessions of xoauth2 and oauthbearer get their access token,
    // as configured: the token endpoint ("oauthTokenUrl" and its keys) or a
    // program ("oauthTokenCommand"). Kept by every reload with the other
    // SMTP settings.
    struct OAuthSettings {
        // The program and its arguments; empty: the token endpoint.
        QStringList command;
        QString tokenUrl;
        QString clientId;
        // The clear secrets; empty when not set.
        QString clientSecret;
        QString refreshToken;
        QString scope;
        QString caCertFile;
        // The longest wait for a token, of the endpoint or of the command,
        // in milliseconds ("oauthTimeout").
        int timeoutMs = 0;
    };
    // Null without OAuth.
    const OAuthSettings* oauthSettings() const { return m_oauth ? &*m_oauth : nullptr; }
    // A new source of these settings, null without OAuth: the service makes
    // one and keeps it, so that the token it caches and a refresh token the
    // endpoint rotated live as long as the service.
    std::shared_ptr<OAuthTokenSource> makeOAuthTokenSource() const;
    // "client credentials", "refresh token" or "command", in the user's
    // language.
    static QString oauthGrantName(const OAuthTokenSource& source);
    // Where a source's tokens come from, for the reports: the endpoint's
    // host, or the command's program (never its arguments).
    static QString oauthOrigin(const OAuthTokenSource& source);

    // The name to give in EHLO, or null for the session's default.
    const QString* smtpEhloName() const { return optionalText(m_smtpEhloName); }

    // Seconds to wait for a reply or for the server to take more message
    // data before the session is given up (see SmtpSettings::setStallTimeout).
    int smtpStallTimeout() const { return m_smtpStallTimeout; }
    // From 1 to 3600; throws Exception otherwise.
    void setSmtpStallTimeout(int seconds);

    const QString* dirOfCACerts() const { return optionalText(m_dirOfCACerts); }
    // Must be a readable directory; throws Exception otherwise.
    void setDirOfCACerts(const QString& dir);

    const QString* fileOfCACert() const { return optionalText(m_fileOfCACert); }
    // Must be a readable regular file; throws Exception otherwise.
    void setFileOfCACert(const QString& file);

    ::verboseMode verboseMode() const { return m_verboseMode; }

    // When and how the resending mailbox takes the author's place in From
    // ("fromRewrite", "fromRewriteStyle", "ownDomains", "dnsServer").
    const FromRewrite& fromRewrite() const { return m_fromRewrite; }
    // The "dnsServer" key as given, or null: the system's resolver.
    const QString* dnsServer() const { return optionalText(m_dnsServer); }

    RecipientsMap addressing() const { return m_addressing; }
    // The envelope of every message re-sent (see SmtpEnvelope::of).
    const SmtpEnvelope& envelope() const { return m_envelope; }
    // What every SMTP session of the service opens with, checked once.
    const SmtpSettings& smtpSettings() const { return m_smtpSettings; }
    // Appends a parentless copy of a valid address to the role's list;
    // throws Exception for an invalid one.
    void appendEmailToAddressing(FullEmailAddress& address, EmailRecipient::Recipient role);

    // The configuration report: one aligned line per setting, in the
    // user's language; of the password, only whether one is set.
    QString toString() const;

    // The first sender address, else the first author address, else null.
    // The address stays owned by the instance.
    FullEmailAddress* sender() const;

private:
    // The file at path; with kept, "oneShot" and the SMTP settings are kept's.
    static std::unique_ptr<ResentConfig> read(const QString& path, const ResentConfig* kept);

    static const QString* optionalText(const std::optional<QString>& text) { return text ? &*text : nullptr; }

    // Gives the role the addresses of key's text; false, the role left
    // absent, when the key gives none. Throws Exception naming the key and
    // an address that cannot be used.
    bool readAddressList(const QJsonObject& root, const QString& key, EmailRecipient::Recipient role);
    void readSmtpSettings(const QJsonObject& root);
    // The OAuth keys, checked against the SMTP settings read before them.
    void readOAuthSettings(const QJsonObject& root);
    void keepSmtpSettings(const ResentConfig& kept);
    // The keys of the author's identity, after the addresses, whose domains
    // are the default of "ownDomains".
    void readFromRewrite(const QJsonObject& root);

    int m_timeBeforeNewLoop = 0;
    bool m_oneShot = false;
    bool m_deleteAfterSending = false;
    bool m_recursive = false;
    int m_minFileAge = 0;
    bool m_immediatePickup = false;
    std::optional<QString> m_refusedDir;
    std::optional<QString> m_metricsFile;
    QString m_serviceName;
    int m_smtpSessions = 1;
    int m_maxMessagesPerMinute = 0;
    int m_maxRetryHours = 0;
    bool m_certVerified = true;
    QString m_configFile;
    QString m_sourcePath;
    QString m_smtpHost;
    quint16 m_smtpPort = 0;
    EmailTransport::Transport m_smtpTransport = EmailTransport::clear;
    EmailAuthMode::AuthMode m_smtpAuthentication = EmailAuthMode::none;
    std::optional<QString> m_smtpUser;
    std::optional<QString> m_smtpPassword;
    int m_smtpStallTimeout = SmtpSettings::DefaultStallTimeout;
    std::optional<QString> m_smtpEhloName;
    std::optional<OAuthSettings> m_oauth;
    RecipientsMap m_addressing;
    FromRewrite m_fromRewrite;
    std::optional<QString> m_dnsServer;
    SmtpEnvelope m_envelope;
    SmtpSettings m_smtpSettings;
    std::optional<QString> m_dirOfCACerts;
    std::optional<QString> m_fileOfCACert;
    ::verboseMode m_verboseMode = VerboseNone;
};
