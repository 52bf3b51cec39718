#pragma once

#include "EmailAuthMode.h"
#include "EmailTransport.h"
#include "FullEmailAddress.h"
#include "VerboseMode.h"
#include "tarnlink_export.h"

#include <QSharedDataPointer>
#include <QString>

class SmtpSettingsData;

// Everything a session needs to talk to one SMTP server: endpoint,
// transport, login, certificate checks, envelope sender, trace and waits. A
// plain value, checked as it is built, copied freely and read from any
// number of threads; an SmtpSession opens with a copy of it. The clear
// password lives here in memory only and never shows in toString().
class TARNLINK_EXPORT SmtpSettings
{
public:
    // The waits of a transfer, in seconds (RFC 5321 section 4.5.3.2). The TCP
    // connection: the RFC gives no figure; a host that drops connection
    // attempts then costs half a minute.
    static constexpr int ConnectTimeout = 30;
    // The greeting, the reply to each command, each block of message data:
    // at least 5 minutes (3 for a data block).
    static constexpr int DefaultStallTimeout = 300;
    // The reply to the end of the message data: 10 minutes. A shorter wait
    // gives up on messages that the server then accepts, and sends them twice.
    static constexpr int DefaultFinalReplyTimeout = 600;

    explicit SmtpSettings(const QString& host = QStringLiteral("localhost"), quint16 port = 25,
                          EmailTransport::Transport transport = EmailTransport::clear);
    SmtpSettings(const SmtpSettings& other);
    SmtpSettings(SmtpSettings&& other) noexcept;
    SmtpSettings& operator=(const SmtpSettings& other);
    SmtpSettings& operator=(SmtpSettings&& other) noexcept;
    ~SmtpSettings();

    QString host() const;
    quint16 port() const;
    EmailTransport::Transport transport() const;
    EmailAuthMode::AuthMode authenticationMode() const;
    // The optional texts are null when absent; a present one may be empty.
    QString user() const;
    QString password() const;
    bool isCertVerified() const;
    QString caDirCerts() const;
    QString caCertFile() const;
    // Not valid when none was set.
    FullEmailAddress sender() const;
    ::verboseMode verboseMode() const;
    int stallTimeout() const;
    int finalReplyTimeout() const;
    // Empty when not set: the session then uses defaultEhloName().
    QString ehloName() const;

    // Stored as passed; whether the host resolves shows when the session
    // connects (see checkHostResolves).
    void setHost(const QString& host);
    void setPort(quint16 port);
    void setTransport(EmailTransport::Transport transport);
    void setAuthenticationMode(EmailAuthMode::AuthMode mode);
    // An empty account name is a present one.
    void setUser(const QString& user);
    // The clear password, as the session sends it.
    void setPassword(const QString& password);
    void setCertVerification(bool verified);
    // An existing, readable directory; throws Exception otherwise.
    void setCADirCerts(const QString& directory);
    // An existing, readable regular file; throws Exception otherwise.
    void setCACertFile(const QString& file);
    // A valid full address; throws Exception otherwise.
    void setSender(const FullEmailAddress& address);
    void setVerboseMode(::verboseMode mode);
    // Seconds to wait for the greeting, for the reply to a command or for
    // the server to take the next block of message data; 0 or less removes
    // the limit.
    void setStallTimeout(int seconds);
    // Seconds to wait for the reply to the end of the message data; never
    // shorter than the stall limit. 0 or less removes the limit.
    void setFinalReplyTimeout(int seconds);
    // A domain name of two labels or more, or an address literal (RFC 5321
    // section 4.1.3); an empty text goes back to the default. Throws
    // Exception otherwise.
    void setEhloName(const QString& name);

    // Whether the settings log in: a mechanism, an account name, and the
    // password or, for the OAuth mechanisms, a bearer token (given to the
    // session when it opens).
    bool logsIn(bool hasBearerToken) const;

    // Whether mode logs in with a bearer token rather than a password.
    static bool usesBearerToken(EmailAuthMode::AuthMode mode);

    // Throws Exception (UnresolvableHost, or the lookup's failure) when host
    // has no address: a check made once at start rather than at each session.
    static void checkHostResolves(const QString& host);

    // The eleven-line report of the settings, the last line the session's
    // descriptor (handle, or null when no session is open); never shows the
    // clear password.
    QString toString(const void* handle = nullptr) const;

private:
    friend class SmtpSettingsData;
    QSharedDataPointer<SmtpSettingsData> d;
};
