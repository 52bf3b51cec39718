#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real SMTP server (tests/smtpserver.py) on 127.0.0.1 and a free port,
// started by the test and stopped with it. Accepted messages are kept in a
// spool directory that the test reads back. What the server does at a stage
// of the dialogue (refuse, stay silent, drop the connection, answer late) is
// scripted by steps, in the vocabulary that tests/smtpserver.py describes.
class SmtpTestServer
{
public:
    // The step of a server that refuses every recipient after an EHLO name
    // that is neither a domain name nor an address literal, as Postfix's
    // reject_non_fqdn_helo_hostname does.
    static constexpr const char* StrictEhlo = "RCPT bare-ehlo: 504 5.5.2 Helo command rejected: need fully-qualified "
                                              "hostname";

    struct Options {
        QString mode = QStringLiteral("clear"); // clear, starttls or implicit
        QString certFile;                       // server certificate (TLS modes)
        QString keyFile;                        // server key (TLS modes)
        QString auth;                           // "user:password": AUTH required
        QString oauth; // "user:token": AUTH required, XOAUTH2 and OAUTHBEARER with this bearer token
        // "STAGE [CONDITION...]: ACTION", e.g. "GREETING: silent",
        // "RCPT <b@example.net>: 550 5.1.1 No such user",
        // "DOT #1: after 4 s: 250 2.0.0 Ok", "DOT holding REFUSE-ME: 554 5.6.0 Refused",
        // "MAIL #3+: 451 4.7.0 Rate limit exceeded"
        QStringList steps;
        // The scripted server whatever the steps: it records the dialogue
        // (sessionLog, commandCount).
        bool scripted = false;
        QString host; // the scripted server, on this loopback address rather than 127.0.0.1
        // Extensions left out of the reply to EHLO: "8BITMIME", "SMTPUTF8"
        // (the scripted server never offers SMTPUTF8).
        QStringList without;
        // The mailbox that logged in: a message whose header From is not it
        // alone is refused after the data, as Microsoft 365 refuses it.
        QString sendAs;
    };

    struct Message {
        QByteArray data;
        QString mailFrom;
        // The parameters of MAIL ("SIZE=1234", "SMTPUTF8").
        QStringList mailParameters;
        QStringList recipients;
        // When the server accepted it: seconds since the epoch.
        double arrival = 0;
    };

    SmtpTestServer();
    explicit SmtpTestServer(const Options& options);
    ~SmtpTestServer();
    SmtpTestServer(const SmtpTestServer&) = delete;
    SmtpTestServer& operator=(const SmtpTestServer&) = delete;

    // Starts the server and waits for its ready line; false (see error()) on failure.
    bool start(int timeoutMs = 15000);
    void stop();

    quint16 port() const { return m_port; }
    QString spoolDir() const { return m_spool.path(); }
    QString error() const { return m_error; }

    // Messages accepted so far, in the order received.
    QList<Message> messages() const;
    // Waits until at least count messages were accepted.
    bool waitForMessages(int count, int timeoutMs = 15000) const;
    // Client connections accepted so far.
    int connectionCount() const;
    // Scripted server only: the commands received, "C<connection> <command line>"
    // (AUTH without its credentials), with "C<n> connect", "C<n> accepted"
    // (a message kept) and "C<n> close" events.
    QStringList sessionLog() const;
    // Scripted server only: how many commands of this verb were received.
    int commandCount(const QString& verb) const;
    // With Options::oauth: the OAuth logins so far, "XOAUTH2 accepted",
    // "OAUTHBEARER refused: wrong bearer token"...
    QStringList logins() const;

    // A loopback port on which nothing listens.
    static quint16 closedPort();

private:
    // The lines of a log file of the spool directory.
    QStringList logLines(const QString& name) const;

    Options m_options;
    QTemporaryDir m_spool;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
};
