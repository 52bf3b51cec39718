#pragma once

#include "SmtpEnvelope.h"
#include "SmtpSettings.h"
#include "tarnlink_export.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <curl/curl.h>

#include <functional>
#include <memory>

class SmtpSessionPrivate;

// One SMTP session over libcurl: opened with settings (and the OAuth access
// token that the settings' mechanism logs in with), it sends messages one
// after the other over one connection, made at the first message and made
// again after a failure, until it is closed. Owned and used by one thread at
// a time; it can be moved to another thread between two calls, never copied.
// A moved-from session can only be destroyed or assigned to.
class TARNLINK_EXPORT SmtpSession
{
public:
    // The server's reply to the end of a message's data.
    struct Reply {
        int code = 0;
        // Code and text as the server worded it ("250 2.0.0 Ok: queued as
        // 4Fx7", the lines of a reply of several lines joined by a blank):
        // what the server's log names the message by.
        QString text;
    };

    SmtpSession();
    // Closes the session.
    ~SmtpSession();
    SmtpSession(SmtpSession&& other) noexcept;
    SmtpSession& operator=(SmtpSession&& other) noexcept;
    SmtpSession(const SmtpSession&) = delete;
    SmtpSession& operator=(const SmtpSession&) = delete;

    // Called during a transfer, on the calling thread, each time the server
    // answers or takes a block of message data: a sign that the session is
    // alive, for a watchdog: two calls (or the start of a transfer and its
    // first call) are never further apart than the longest of the waits of
    // the settings, plus the connection's at the start. Taken at open().
    void setActivityHandler(std::function<void()> handler);

    // Asked, on the thread of the transfer, before each transfer and about
    // once a second during one, whether to stop: true ends the transfer at
    // once (within two seconds) in every phase before the end of the
    // message data is sent (connection, TLS, greeting, EHLO, login, MAIL,
    // RCPT, DATA, the data), so that the server accepts nothing; the
    // transfer then throws SmtpFailure with the scope Stopped. Once the end
    // of the data is sent, its reply is waited for as usual: the server may
    // be accepting the message, and stopping then would send it twice.
    // Others may change what it reports meanwhile (have it read a
    // std::atomic<bool>). Taken at open().
    void setStopRequest(std::function<bool()> stopRequested);

    // Creates the handle and sets the trace, URL, TLS, authentication and
    // envelope sender options; bearerToken, when not null, is what xoauth2
    // and oauthbearer log in with. Makes no connection. Throws Exception and
    // stays closed on failure; an open session is closed first.
    void open(const SmtpSettings& settings, const QString& bearerToken = QString());
    bool isOpen() const;
    // Releases the handle and its connection; does nothing when closed.
    void close();

    // Sends bytes, a whole message with CRLF line ends, to the recipients of
    // envelope from its sender. Throws SmtpFailure when the server or the
    // connection fails it (SmtpFailure::isLoginRefused() for refused
    // credentials), and refuses for good an envelope that needs SMTPUTF8
    // (RFC 6531) from a server that does not offer it; Exception without an
    // open session. After a failure the connection is given up, so that the
    // next message starts on a fresh one.
    Reply send(const SmtpEnvelope& envelope, const QByteArray& bytes);

    // Throws Exception when the server, the connection opened if need be,
    // does not offer 8BITMIME (RFC 6152): for bytes that hold 8-bit data
    // which no encoding may carry. A failed connection throws SmtpFailure;
    // without an open session, Exception.
    void checkEightBitOffered();

    // The settings the session was last opened with.
    SmtpSettings settings() const;
    // The libcurl easy handle; null while closed.
    CURL* handle() const;
    // The name the session gives in EHLO: the configured one, else the
    // default one, found when the session opens. Empty before the first
    // opening; kept after close() until the next opening.
    QString ehloNameInUse() const;
    // The extensions the server announced in its last EHLO reply (RFC 5321
    // section 4.1.1.1), each line after the first; empty before the first
    // transfer opened the connection, and once closed.
    QStringList serverCapabilities() const;
    // Whether the server announced the extension of this keyword (any
    // case); false while unknown.
    bool serverOffers(const QString& keyword) const;
    // "libcurl : (<code>)  -> " and libcurl's message for the last failure.
    QString libcurlError(CURLcode code) const;
    // The report of the settings, with this session's descriptor.
    QString toString() const;

private:
    friend class SmtpSessionPrivate;
    std::unique_ptr<SmtpSessionPrivate> d;
};
