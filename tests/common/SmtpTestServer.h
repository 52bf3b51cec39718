#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real SMTP server (tests/smtpserver.py on aiosmtpd) on 127.0.0.1 and a free
// port, started by the test and stopped with it. Accepted messages are kept
// in a spool directory that the test reads back. With faults, a hung server
// or a strict EHLO check, the scriptable server tests/faultserver.py runs
// instead and also records the dialogue.
class SmtpTestServer
{
public:
    struct Options {
        QString mode = QStringLiteral("clear"); // clear, starttls or implicit
        QString certFile;                       // server certificate (TLS modes)
        QString keyFile;                        // server key (TLS modes)
        QString auth;                           // "user:password": AUTH required
        QStringList refusedRecipients;          // answered 550 at RCPT
        bool refuseData = false;                // every message refused at the end of DATA
        QByteArray refuseDataContaining;        // messages holding these bytes refused at the end of DATA
        QString refusal;                        // their reply, when not "554 5.6.0 Message refused"
        // normal, hang (no greeting), close-in-data or hang-in-data (no reply to the final dot)
        QString behaviour = QStringLiteral("normal");
        // "STAGE[@N][<address>]=ACTION" (see tests/faultserver.py), e.g.
        // "rcpt<b@example.net>=550 5.1.1 No such user", "dot@1=delay:4:250 Ok"
        QStringList faults;
        bool strictEhlo = false; // recipients refused after a non-FQDN EHLO name
        bool scripted = false;   // the scriptable server even without faults
        QString host;            // scriptable server: the address to listen on, 127.0.0.1 by default
    };

    struct Message {
        QByteArray data;
        QString mailFrom;
        QStringList recipients;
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
    // Scriptable server only: the commands received, "C<connection> <command line>"
    // (AUTH without its credentials), with "C<n> connect", "C<n> accepted"
    // (a message kept) and "C<n> close" events.
    QStringList sessionLog() const;
    // Scriptable server only: how many commands of this verb were received.
    int commandCount(const QString& verb) const;

    // A loopback port on which nothing listens.
    static quint16 closedPort();

private:
    Options m_options;
    QTemporaryDir m_spool;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
};
