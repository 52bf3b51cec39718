#pragma once

#include "FailurePolicy.h"
#include "TokenLogin.h"

#include <MessageRewrite.h>
#include <RecipientsMap.h>
#include <SmtpFailure.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class FileClaim;
class ResentConfig;
class SmtpSession;
class Trace;

// The work of a session on each of its message files: claim the file, read
// it, rewrite its message, send it over the session, then carry out what
// the failure policy (FailurePolicy) says of the outcome: delete the file
// when so configured, keep it, start or end its lifetime, or move it to the
// directory for refused messages. Each failure is reported on the trace.
// One object per session: it is used by one thread at a time.
class FileResender
{
public:
    // What became of one file.
    enum class Outcome {
        Sent,
        Kept,    // its message was not accepted: the file stays, or was moved as refused
        Skipped, // held by another instance, still being written, or too young
        Untried, // claimed, but sending stopped before its turn or its data went: it stays for the next cycle
        Gone,    // no longer there (sent by another instance, or taken away) since it was listed
    };

    // Why a message was not accepted.
    using Reason = FailurePolicy::Reason;

    // The policy's verdict on a message, given the failure (null: accepted)
    // and its lifetime.
    using Judge = std::function<FailurePolicy::Verdict(const SmtpFailure*, const FailurePolicy::Lifetime&)>;

    struct Result {
        // The file, as the listing gave it and as lines name it.
        QByteArray path;
        QString file;
        Outcome outcome = Outcome::Skipped;
        Reason reason = Reason::None;
        // Moved to the directory for refused messages.
        bool moved = false;
        // Refused for now for longer than the configured lifetime.
        bool expired = false;
        // Refused for now: it goes behind the others next time.
        bool refusedForNow = false;
        // What the server or the connection said, for Refused, Deferred and
        // Session.
        std::optional<SmtpFailure> failure;
        // The errno of a first failure that could not be kept with the file
        // (see FileClaim::firstFailure), 0 when none.
        int lifetimeError = 0;
    };

    // The session, opened by login, and the configuration it started with;
    // all must outlive this object. now gives the time of the lifetimes, in
    // seconds since the epoch: the system's clock by default. Throws
    // Exception when a badge template cannot be read.
    FileResender(SmtpSession& session, TokenLogin& login, const ResentConfig& config, Trace& trace,
                 std::function<qint64()> now = {});
    ~FileResender();
    FileResender(const FileResender&) = delete;
    FileResender& operator=(const FileResender&) = delete;

    // Asked before each transfer, once the message is read; false: sending
    // stopped meanwhile, and the file stays untried. Without it, every
    // message goes at once.
    void setTurn(std::function<bool()> mayGo) { m_mayGo = std::move(mayGo); }
    // Whether the lines about a message name its file: when several sessions
    // write their lines side by side.
    void setNamingFiles(bool naming) { m_namingFiles = naming; }
    // Who judges each outcome: the cycle, which keeps the run of refusals
    // of all its sessions. Without one, the policy with this object's own
    // run.
    void setJudge(Judge judge) { m_judge = std::move(judge); }

    // Claims and re-sends the file at path (the file system's bytes), and
    // deletes it when so configured, or reports why it stays.
    Result resendFile(const QByteArray& path);

    // Seconds until the youngest file left for being too young may go; -1
    // when none was.
    qint64 youngestWait() const { return m_youngestWait; }

    // The domain of the Resent-Message-ID of every message re-sent over the
    // open session: the EHLO name it gives when that is a domain name, else
    // this host's name.
    static QString messageIdDomain(const SmtpSession& session);

private:
    // Re-sends the message of a file's bytes, releasing raw on the way;
    // throws Exception.
    void resend(QByteArray& raw);
    // Asks for the verdict on the outcome and carries it out.
    void conclude(FileClaim& claim, const SmtpFailure* failure, Result& result);
    // Moves a message refused for good, with a note; extra goes into the
    // note after the reply.
    bool moveRefused(FileClaim& claim, const SmtpFailure& refusal, const QString& extra = {});
    void traceMessage(const QString& text);

    SmtpSession& m_session;
    const ResentConfig& m_config;
    Trace& m_trace;
    // Borrowed from the configuration.
    const RecipientsMap m_addressing;
    const SmtpEnvelope& m_envelope;
    // The configured fields and the badge templates, prepared once for the
    // messages of the cycle.
    MessageRewrite m_rewrite;
    // The session's OAuth access token, renewed once when the server refuses it.
    TokenLogin& m_login;
    std::function<bool()> m_mayGo;
    std::function<qint64()> m_now;
    Judge m_judge;
    // The run of refusals for now, without a judge.
    int m_refusalsInARow = 0;
    bool m_namingFiles = false;
    // The file in hand, as lines name it.
    QString m_current;
    qint64 m_youngestWait = -1;
};
