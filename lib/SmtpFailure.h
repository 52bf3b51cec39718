#pragma once

#include "Exception.h"

#include <QString>

// A failed SMTP transfer, with what a caller needs to decide what comes next.
// Like Exception, it is defined entirely in this header with default
// visibility, so that it is the same type in every deliverable; a handler of
// Exception catches it too.
class __attribute__((visibility("default"))) SmtpFailure : public Exception
{
public:
    enum Scope {
        // The connection, TLS or the authentication failed (no connection,
        // no greeting or a refusing one, a reply that never came, a dropped
        // connection, a refused STARTTLS or login, a 421): no later message
        // can go through this session now.
        Session,
        // The server refused this message: a 4xx or 5xx reply to MAIL, to a
        // RCPT, to DATA or to the end of the message data. Other messages may
        // still go through.
        Message,
        // A stop was requested before the message data was complete: the
        // transfer was abandoned, the server accepted nothing and said
        // nothing against the message. The session ends; the message is to
        // be sent again later.
        Stopped,
    };

    // Where in the dialogue it came: the reply that refused, or the step
    // that was waited for when no reply came.
    enum Phase {
        Connect,   // the connection, the greeting, EHLO
        Tls,       // STARTTLS and the handshake after it
        Login,     // AUTH (RFC 4954)
        Mail,      // MAIL FROM
        Rcpt,      // a RCPT TO
        Data,      // the DATA command, and the message data until its end
        AfterData, // the reply to the end of the message data
    };

    SmtpFailure(const QString& message, Scope scope, int replyCode, const QString& replyText, const QString& reason,
                bool loginRefused = false, Phase phase = Connect)
        : Exception(message)
        , m_scope(scope)
        , m_phase(phase)
        , m_replyCode(replyCode)
        , m_replyText(replyText)
        , m_reason(reason)
        , m_loginRefused(loginRefused)
    {
    }

    // A message that the session refuses for good before sending it, with
    // no reply of the server: the same message would be refused again.
    static SmtpFailure refusedForGood(const QString& message, const QString& reason)
    {
        SmtpFailure failure(message, Message, 0, QString(), reason, false, Mail);
        failure.m_permanent = true;
        return failure;
    }

    Scope scope() const { return m_scope; }
    bool endsSession() const { return m_scope != Message; }
    Phase phase() const { return m_phase; }

    // The server's refusing reply code (RFC 5321 section 4.2.3), or 0 when
    // the failure came without one (no connection, no reply, a drop, TLS).
    int replyCode() const { return m_replyCode; }
    // The text of that reply, every line of it, without the codes.
    QString replyText() const { return m_replyText; }

    // A 5xx reply (RFC 5321 section 4.2.1), or a refusal for good without
    // one: the same message, sent again unchanged, is refused again; a 4xx
    // reply or no reply may pass later.
    bool isPermanent() const { return m_permanent || (m_replyCode >= 500 && m_replyCode < 600); }

    // What went wrong, in a few words: the server's reply, else libcurl's
    // account ("Failed to connect to ...", "No greeting from the server ...").
    QString reason() const { return m_reason; }

    // The server refused the credentials of the login (RFC 4954 section 6:
    // a 535 reply to AUTH, or the SASL challenge that carries an error, as
    // XOAUTH2 and OAUTHBEARER servers send before it). Always a Session
    // failure. An OAuth access token so refused may only have expired.
    bool isLoginRefused() const { return m_loginRefused; }

private:
    Scope m_scope;
    Phase m_phase;
    int m_replyCode;
    QString m_replyText;
    QString m_reason;
    bool m_loginRefused;
    bool m_permanent = false;
};
