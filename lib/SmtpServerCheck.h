#pragma once

#include "tarnlink_export.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <curl/curl.h>

#include <functional>

class SmtpConfig;
class SmtpDialogue;
class SmtpSettings;

// What an SMTP server offers to a session opened with given settings, and
// whether it would take a message of them, found without sending one: the
// connection, TLS, the greeting, EHLO, STARTTLS and the login run as they
// would for a delivery; then the mail transaction (RFC 5321 section 3.3)
// starts as a delivery starts it, MAIL FROM with the envelope sender and
// RCPT TO with each envelope recipient, and is reset (RSET) before any data;
// the session ends with QUIT.
//
// For quillpost's --check only: the header is not installed, so that its
// members are no part of the library's interface.
class TARNLINK_EXPORT SmtpServerCheck
{
public:
    // A command of the mail transaction and the server's reply to it.
    struct Exchange {
        QString command;   // as sent, without its line end: "MAIL FROM:<sender@example.org>"
        QStringList reply; // the lines of the reply as they came, without line ends; empty when none came
    };

    // Opens a session with a copy of settings (settings itself is left
    // alone), reads what the server said, tries the mail transaction of the
    // settings' sender and of recipients, and closes it. A server that
    // cannot be used, or that refuses the sender or a recipient, is said by
    // isUsable() and failure(); throws Exception when the settings cannot
    // make a session.
    static SmtpServerCheck run(const SmtpConfig& settings, const QStringList& recipients = {});
    // The same with settings and the OAuth access token that their
    // mechanism logs in with (null when none); activity, when set, is
    // called at each reply of the server.
    static SmtpServerCheck run(const SmtpSettings& settings, const QString& bearerToken, const QStringList& recipients,
                               const std::function<void()>& activity = {});

    bool isUsable() const { return m_failure.isEmpty(); }
    // Why the server cannot be used, in plain words, with the server's reply
    // or the system's reason; empty when it can.
    QString failure() const { return m_failure; }

    // The greeting's code and text.
    QString greeting() const { return m_greeting; }
    // The name the session gave in EHLO.
    QString ehloName() const { return m_ehloName; }
    // The EHLO keywords and their parameters (RFC 5321 section 4.1.1.1), as
    // offered last: after STARTTLS, those of the encrypted session.
    QStringList capabilities() const { return m_capabilities; }

    // TLS, when the session used it: the protocol version ("TLSv1.3") and
    // the cipher, empty without TLS.
    QString tlsVersion() const { return m_tlsVersion; }
    QString tlsCipher() const { return m_tlsCipher; }
    // The server's certificate: its subject and issuer (RFC 4514), the end
    // of its validity.
    QString certificateSubject() const { return m_certificateSubject; }
    QString certificateIssuer() const { return m_certificateIssuer; }
    QDateTime certificateExpiry() const { return m_certificateExpiry; }
    // Why the certificate would not pass the check when the check is off;
    // empty when it would, or when the check is on (a failed check ends
    // the session).
    QString certificateProblem() const { return m_certificateProblem; }

    // The SASL mechanism that logged in (RFC 4954); empty without a login.
    QString loginMechanism() const { return m_loginMechanism; }

    // The commands of the mail transaction and their replies, in the order
    // sent: MAIL FROM, RCPT TO for each recipient unless MAIL was refused,
    // then RSET. Empty when the session failed before it.
    QList<Exchange> transaction() const { return m_transaction; }

private:
    // Reads the TLS session of handle, once it has one.
    void readTls(CURL* handle);

    // Tries the transaction on the open connection of handle; false when
    // the connection is over.
    bool tryTransaction(CURL* handle, SmtpDialogue& dialogue, const SmtpSettings& settings,
                        const QStringList& recipients);

    QString m_failure;
    QString m_greeting;
    QString m_ehloName;
    QStringList m_capabilities;
    QString m_tlsVersion;
    QString m_tlsCipher;
    QString m_certificateSubject;
    QString m_certificateIssuer;
    QDateTime m_certificateExpiry;
    QString m_certificateProblem;
    QString m_loginMechanism;
    QList<Exchange> m_transaction;
};
