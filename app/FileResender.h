#pragma once

#include "TokenLogin.h"

#include <MessageRewrite.h>
#include <RecipientsMap.h>

#include <QByteArray>
#include <QString>

class FileClaim;
class ResentConfig;
class SmtpConfig;
class SmtpFailure;
class Trace;

// The work of a cycle on each of its message files: claim the file, read
// it, rewrite its message, send it over the cycle's open session, then
// delete the file when so configured. A message the server refused for good
// has its file moved to the directory for refused messages, when one is
// configured; any other failure leaves the file where it is, for the next
// cycle. Each failure is reported on the trace.
class FileResender
{
public:
    // What became of one file.
    enum class Outcome {
        Sent,
        Kept,    // its message was not accepted: the file stays, or was moved as refused
        Skipped, // held by another instance, gone, still being written, or too young
    };

    // The cycle's open session, and the configuration it started with; both
    // must outlive this object. Throws Exception when a badge template
    // cannot be read.
    FileResender(SmtpConfig& session, const ResentConfig& config, Trace& trace);
    ~FileResender();
    FileResender(const FileResender&) = delete;
    FileResender& operator=(const FileResender&) = delete;

    // Claims and re-sends the file at path (the file system's bytes), and
    // deletes it when so configured, or reports why it stays. Rethrows the
    // SmtpFailure that ends the session.
    Outcome resendFile(const QByteArray& path);

    // Seconds until the youngest file left for being too young may go; -1
    // when none was.
    qint64 youngestWait() const { return m_youngestWait; }

    // The domain of the Resent-Message-ID of every message re-sent over the
    // open session: the EHLO name it gives when that is a domain name, else
    // this host's name.
    static QString messageIdDomain(const SmtpConfig& session);

private:
    // Re-sends the message of a file's bytes, releasing raw on the way;
    // throws Exception. displayPath names the file in the trace.
    void resend(QByteArray& raw, const QString& displayPath);
    void moveRefused(FileClaim& claim, const SmtpFailure& refusal);

    SmtpConfig& m_session;
    const ResentConfig& m_config;
    Trace& m_trace;
    // Borrowed from the configuration.
    const RecipientsMap m_addressing;
    // The configured fields and the badge templates, prepared once for the
    // messages of the cycle.
    MessageRewrite m_rewrite;
    // The session's OAuth access token, renewed once when the server refuses it.
    TokenLogin m_login;
    qint64 m_youngestWait = -1;
};
