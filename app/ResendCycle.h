#pragma once

#include "FailurePolicy.h"
#include "FileResender.h"

#include <Exception.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class RateLimiter;
class ResentConfig;
class SmtpConfig;
class Trace;

// The sending of one resend cycle: its SMTP sessions, each with its own
// connection and login, each on a thread of its own (a FileResender per
// session, since a message rewrite serves one thread), taking the cycle's
// files one at a time from one list, so that each file goes through one
// session; what became of the files; and why sending stopped early, if it
// did. The event loop's thread opens the sessions, runs them and waits for
// them in an event loop of its own, which keeps reading signals and pinging
// the watchdog; a stop reaches every session through requestStop. The
// configuration snapshot and the translator are only read meanwhile.
class ResendCycle
{
public:
    // Why sending stopped before every file was tried.
    enum class Stop {
        None,
        Interrupted,   // a signal asked for it (stop or reload)
        SessionFailed, // the connection, TLS or the login failed in a session
        Throttled,     // the server is limiting the pace (see FailurePolicy)
        Failed,        // a session could not work at all: run() throws its Exception
    };

    // What became of the files.
    struct Counts {
        qsizetype found = 0;
        qsizetype sent = 0;
        qsizetype kept = 0; // their message was not accepted
        qsizetype skipped = 0;
        qsizetype left = 0; // not tried: sending stopped early
        // The kept files by reason, and those moved to the directory for
        // refused messages (of which expired ones).
        qsizetype refused = 0;
        qsizetype deferred = 0;
        qsizetype sessionFailures = 0;
        qsizetype unreadable = 0;
        qsizetype moved = 0;
        qsizetype expired = 0;
        // When the server last accepted a message: milliseconds since the
        // epoch; 0 when it accepted none.
        qint64 lastSentMs = 0;
    };

    // config, trace and limiter must outlive the cycle.
    ResendCycle(const ResentConfig& config, Trace& trace, RateLimiter& limiter);
    // Closes the sessions still open, silently.
    ~ResendCycle();
    ResendCycle(const ResendCycle&) = delete;
    ResendCycle& operator=(const ResendCycle&) = delete;

    // Opens one more session with the configuration's settings (no
    // connection yet: it connects with its first message) and says so;
    // throws Exception when the settings are refused.
    SmtpConfig& openSession();
    qsizetype sessionCount() const { return qsizetype(m_sessions.size()); }
    // Closes the sessions, each saying so.
    void closeSessions();

    // The files of the cycle, in the order they are handed out.
    void setFiles(QList<QByteArray> paths);

    // Sends the files over the open sessions, one thread each, and returns
    // once every session has ended: every file tried, or sending stopped.
    // Throws what made a session unable to work (Stop::Failed).
    void run();

    // Sending stops after the message in flight of each session, and no
    // session waits any longer for its turn. Interrupted also abandons the
    // transfers in flight that have not sent the end of their message data
    // (the server accepts nothing of them, their files stay untried); one
    // that has waits for its reply, which may be the message's acceptance.
    // From any thread; the first reason given is kept.
    void requestStop(Stop why);

    // Milliseconds since the session silent the longest last showed a sign
    // of life (a reply, message data taken, the start of a message); a
    // session that waits for its turn, or has ended, is not silent. 0
    // without a session at work.
    qint64 silenceMs() const;

    // Once run() has returned.
    Counts counts() const;
    Stop stop() const { return m_stop.load(); }
    // What stopped the sending, for SessionFailed and Throttled: the reply,
    // or libcurl's account.
    QString stopReason() const;
    // The files that wait for the next cycle: those tried and kept in the
    // source directory, and those not tried.
    qsizetype filesWaiting() const;
    // The files tried, in the order their outcomes came, each with whether
    // its message was refused for now.
    QList<QPair<QByteArray, bool>> triedFiles() const;
    // Seconds until the youngest file left for being too young may go; -1
    // when none was.
    qint64 youngestWait() const { return m_youngestWait; }

private:
    struct Session;

    // The thread of a session.
    void work(Session& session);
    // Stops and joins the threads still running.
    void joinAll();
    // A session cannot work at all: the others stop, and run() throws this.
    void fail(const Exception& failure);
    std::optional<QByteArray> take();
    // The failure policy's verdict on a message, with the cycle's run of
    // refusals; stops the sending when it says so.
    FailurePolicy::Verdict judge(const SmtpFailure* failure, const FailurePolicy::Lifetime& lifetime);
    // Counts the outcome of a file.
    void record(const FileResender::Result& result, Trace& trace);
    // Under m_mutex: the first reason wins.
    void stopLocked(Stop why, const QString& reason);
    static qint64 now();

    const ResentConfig& m_config;
    Trace& m_trace;
    RateLimiter& m_limiter;
    std::vector<std::unique_ptr<Session>> m_sessions;
    QList<QByteArray> m_paths;

    mutable std::mutex m_mutex;
    // Under m_mutex: the next file to hand out, the counts and the stop.
    qsizetype m_next = 0;
    Counts m_counts;
    std::atomic<Stop> m_stop{Stop::None};
    // Read by every session's transfer in flight: a signal came.
    std::atomic<bool> m_abandon{false};
    QString m_stopReason;
    // Refusals for now of messages in a row, over every session.
    int m_refusalsInARow = 0;
    QList<QPair<QByteArray, bool>> m_tried;
    bool m_lifetimeErrorSaid = false;
    qint64 m_youngestWait = -1;
    std::optional<Exception> m_failure;
};
