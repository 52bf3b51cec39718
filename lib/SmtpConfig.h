#pragma once

#include "EmailAuthMode.h"
#include "EmailTransport.h"
#include "FullEmailAddress.h"
#include "SmtpSettings.h"
#include "VerboseMode.h"
#include "tarnlink_export.h"

#include <QHostAddress>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>

#include <curl/curl.h>

#include <functional>
#include <memory>

class SmtpConfigPrivate;

// One SMTP server's settings (SmtpSettings) and, while a session is open,
// that session (SmtpSession). The settings are frozen while the session is
// open: every setter but setLocale throws. Opening makes no connection;
// libcurl connects at the first transfer of the delivery.
class TARNLINK_EXPORT SmtpConfig : public QObject
{
    Q_OBJECT

public:
    // The waits of a transfer, in seconds (see SmtpSettings).
    static constexpr int ConnectTimeout = SmtpSettings::ConnectTimeout;
    static constexpr int DefaultStallTimeout = SmtpSettings::DefaultStallTimeout;
    static constexpr int DefaultFinalReplyTimeout = SmtpSettings::DefaultFinalReplyTimeout;

    explicit SmtpConfig(QString host = QStringLiteral("localhost"), quint16 port = 25,
                        EmailTransport::Transport transport = EmailTransport::clear, QObject* parent = nullptr);
    SmtpConfig(QLocale locale, QString host, quint16 port, EmailTransport::Transport transport,
               QObject* parent = nullptr);
    // Copies the settings; the copy never has a session.
    SmtpConfig(const SmtpConfig& other, QObject* parent = nullptr);
    // Closes an open session.
    ~SmtpConfig() override;

    CURL* curl() const;
    // The settings as they are now, for a session of the caller's.
    SmtpSettings settings() const;
    QLocale locale() const;
    QString host() const;
    quint16 port() const;
    EmailTransport::Transport transport() const;
    EmailAuthMode::AuthMode authenticationMode() const;
    FullEmailAddress sender() const;
    // The optional texts are null when absent.
    QString user() const;
    QString password() const;
    // Whether an OAuth access token is set; the token itself never leaves
    // the settings but for the session's login.
    bool hasBearerToken() const;
    bool isCertVerified() const;
    QString caDirCerts() const;
    QString caCertFile() const;
    ::verboseMode verboseMode() const;
    int stallTimeout() const;
    int finalReplyTimeout() const;
    // Empty when not set: the session then uses defaultEhloName().
    QString ehloName() const;
    // The name that the session gives in EHLO: the configured one, else the
    // default one, found when the session opens. Empty before the first
    // opening; kept after closeSession until the next opening.
    QString ehloNameInUse() const;

    // Allowed while a session is open; the library itself does not use it.
    void setLocale(const QLocale& locale);
    // The host must resolve (see resolvHost); it is stored as passed.
    void setHost(const QString& host);
    void setPort(quint16 port);
    void setTransport(EmailTransport::Transport transport);
    void setAuthenticationMode(EmailAuthMode::AuthMode mode);
    // An empty account name is a present one.
    void setUser(const QString& user);
    // Keeps the clear password of a prefixed ("E", "B" or "C") password.
    void setPrefixedPassword(const QString& prefixed);
    // The OAuth 2.0 access token that xoauth2 and oauthbearer log in with,
    // with the account name as the user; kept in memory only, never shown.
    void setBearerToken(const QString& token);
    void setCertVerification(bool verified);
    void setVerboseMode(::verboseMode mode);
    // An existing, readable directory.
    void setCADirCerts(const QString& directory);
    // An existing, readable regular file.
    void setCACertFile(const QString& file);
    // A valid full address.
    void setSender(const FullEmailAddress& address);
    void setSender(const QString& text);
    // Seconds to wait for the greeting, for the reply to a command or for
    // the server to take the next block of message data; 0 or less removes
    // the limit.
    void setStallTimeout(int seconds);
    // Seconds to wait for the reply to the end of the message data; never
    // shorter than the stall limit. 0 or less removes the limit.
    void setFinalReplyTimeout(int seconds);
    // The name given in EHLO: a domain name of two labels or more, or an
    // address literal ("[192.0.2.7]", "[IPv6:2001:db8::7]", RFC 5321 section
    // 4.1.3); an empty text goes back to the default.
    void setEhloName(const QString& name);

    // Called during a transfer, on the calling thread, each time the server
    // answers or takes a block of message data: a sign that the session is
    // alive, for a watchdog: two calls (or the start of a transfer and its
    // first call) are never further apart than the longest of the waits
    // above, plus the connection's at the start.
    void setActivityHandler(std::function<void()> handler);

    // Asked, on the thread of the transfer, before each transfer and about
    // once a second during one, whether to stop: true ends the transfer at
    // once (within two seconds) in every phase before the end of the
    // message data is sent (connection, TLS, greeting, EHLO, login, MAIL,
    // RCPT, DATA, the data), so that the server accepts nothing; the
    // transfer then throws SmtpFailure with the scope Stopped. Once the end
    // of the data is sent, its reply is waited for as usual: the server may
    // be accepting the message, and stopping then would send it twice. The
    // function is called from the thread that performs the transfers while
    // others may change what it reports (have it read a std::atomic<bool>).
    void setStopRequest(std::function<bool()> stopRequested);

    // Whether mode logs in with a bearer token rather than a password.
    static bool usesBearerToken(EmailAuthMode::AuthMode mode);

    // Whether name can be given in EHLO (see setEhloName).
    static bool isEhloNameValid(const QString& name);
    // This host's fully qualified name when it has one, else the address
    // literal of the local end of a connection to host (RFC 5321 section
    // 4.1.4), else an empty text.
    static QString defaultEhloName(const QString& host, quint16 port);

    // The host's addresses; "localhost" (trimmed, any case) is 127.0.0.1
    // without a lookup. Throws Exception when the lookup reports an error.
    static QList<QHostAddress> resolvHost(const QString& host);

    // "libcurl : (<code>)  -> " and libcurl's message for the last failure.
    QString libcurlError(CURLcode code) const;

    // Creates the handle and sets the trace, URL, TLS, authentication and
    // envelope sender options. Throws Exception and stays closed on failure.
    // An open session is closed first.
    void openSession();
    // Releases the handle; does nothing without one.
    void closeSession();

    // Runs one transfer of the open session with the options set on its
    // handle. A failure throws SmtpFailure (prefix, then the libcurl failure
    // and the server's refusing reply) and gives the connection up, so that
    // the next transfer starts on a fresh one: a late reply on the old one
    // must never answer the next command. A login that the server refused
    // is told by SmtpFailure::isLoginRefused().
    void perform(const QString& prefix);

    // After a transfer of a message that succeeded, the server's reply to
    // the end of its data, its code and text as the server worded it ("250
    // 2.0.0 Ok: queued as 4Fx7", the texts of a reply of several lines
    // joined by a blank): what the server's log names the message by.
    // Empty after a failure, and before the first transfer.
    QString lastReply() const;

    // The extensions that the server announced in its reply to the last
    // EHLO of the open session (RFC 5321 section 4.1.1.1): each line after
    // the first, its keyword and parameters ("SIZE 10240000", "8BITMIME").
    // Known once a transfer has opened the connection; empty before, and
    // once the session is closed.
    QStringList serverCapabilities() const;
    // Whether the server announced the extension of this keyword (any case):
    // serverOffers("SMTPUTF8"), serverOffers("8BITMIME"). False while
    // unknown (see serverCapabilities).
    bool serverOffers(const QString& keyword) const;

    // The eleven-line report of the settings; never shows the clear password.
    QString toString() const;

private:
    friend class SmtpConfigPrivate;
    std::unique_ptr<SmtpConfigPrivate> d;
};

Q_DECLARE_METATYPE(SmtpConfig)
