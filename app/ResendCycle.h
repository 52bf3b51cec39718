#pragma once

#include "CycleToken.h"
#include "FailurePolicy.h"
#include "FileResender.h"

#include <Exception.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class RateLimiter;
class ResentConfig;
class RetryOrder;
class SessionServices;
class SmtpSession;
class Trace;

// One resend cycle: it lists the .eml files of the source directory and
// sends them over SMTP sessions, each with its own connection and login,
// each on a thread of its own (a FileResender per session, since a message
// rewrite serves one thread), taking the files one at a time from one list,
// so that each file goes through one session; then it says what became of
// them. A session opens on its own thread, OAuth token included, and only
// when there is a file for it: a cycle without files opens none. The event
// loop's thread waits for the sessions in an event loop of its own, which
// keeps reading signals and pinging the watchdog; a stop reaches every
// session through requestStop. The configuration snapshot and the
// translator are only read meanwhile.
class ResendCycle
{
public:
    // Why sending stopped before every file was tried.
    enum class Stop {
        None,
        Interrupted,   // a signal asked for it (stop or reload)
        SessionFailed, // the connection, TLS or the login failed in a session
        Throttled,     // the server is limiting the pace (see FailurePolicy)
        Failed,        // a session could not work at all (its reason traced)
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

    // What a cycle did.
    struct Report {
        Counts counts;
        Stop stop = Stop::None;
        // What stopped the sending, for SessionFailed and Throttled: the
        // reply, or libcurl's account.
        QString stopReason;
        // The files that wait for the next cycle because of the stop: those
        // whose failure stopped the sending, and those not tried.
        qsizetype filesWaiting = 0;
        // Seconds until the youngest file left for being too young may go;
        // -1 when none was.
        qint64 youngestWait = -1;

        // Whether every message tried was accepted and none was left by a
        // failure: what a single pass's exit code says.
        bool allAccepted() const;
    };

    // config, services and order must outlive the cycle; the files go in
    // the order's order, and the order learns what became of them.
    ResendCycle(const ResentConfig& config, SessionServices& services, RetryOrder& order);
    // Stops and joins the sessions still at work, and closes them, silently.
    ~ResendCycle();
    ResendCycle(const ResendCycle&) = delete;
    ResendCycle& operator=(const ResendCycle&) = delete;

    // Runs the cycle once: lists the files, opens the sessions they need,
    // sends, closes the sessions, and traces each step and why sending
    // stopped early, if it did; the summary line is the caller's. Returns
    // once every session has ended.
    Report run();

    // Sending stops after the message in flight of each session, and no
    // session waits any longer for its turn, nor opens. Interrupted also
    // abandons the transfers in flight that have not sent the end of their
    // message data (the server accepts nothing of them, their files stay
    // untried); one that has waits for its reply, which may be the message's
    // acceptance. reload says which signal interrupts (the line says so; a
    // stop wins). From any thread; the first reason given is kept.
    void requestStop(Stop why, bool reload = false);

    // Milliseconds since the session silent the longest last showed a sign
    // of life (a reply, message data taken, the start of a message); a
    // session that opens or waits for its turn, or has ended, is not
    // silent. 0 without a session at work.
    qint64 silenceMs() const;

private:
    struct Session;

    static constexpr int PollMs = 20;

    // The .eml files of the source directory, the unreadable ones traced.
    QList<QByteArray> listFiles();
    // Starts the thread of a session.
    void start(Session& session);
    // Runs an event loop until done() holds, checked every PollMs.
    void waitUntil(const std::function<bool()>& done);
    // The thread of a session: opens it, then sends.
    void work(Session& session);
    // What the first session's opening shows, before the files go.
    void traceOpening(Trace& trace, const SmtpSession& session, qsizetype files);
    // Stops and joins the threads still running.
    void joinAll();
    // Traces why sending stopped, closes the sessions, each saying so.
    void finish();
    // A session cannot work at all: the others stop, and the cycle says why.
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
    RetryOrder& m_order;
    Trace& m_trace;
    RateLimiter& m_limiter;
    // The cycle's OAuth access token; null without OAuth.
    std::unique_ptr<CycleToken> m_token;
    std::vector<std::unique_ptr<Session>> m_sessions;
    QList<QByteArray> m_paths;

    mutable std::mutex m_mutex;
    // Under m_mutex: the next file to hand out, the counts and the stop.
    qsizetype m_next = 0;
    Counts m_counts;
    std::atomic<Stop> m_stop{Stop::None};
    // Read by every session's transfer in flight: a signal came.
    std::atomic<bool> m_abandon{false};
    // A stop, rather than a reload, interrupted the cycle.
    std::atomic<bool> m_stopSignal{false};
    QString m_stopReason;
    // The files tried, each with whether it was refused for now.
    QList<QPair<QByteArray, bool>> m_tried;
    // Temporary refusals of messages since the last message that went, and
    // those of their files that stay.
    int m_refusalsInARow = 0;
    bool m_lifetimeErrorSaid = false;
    std::optional<Exception> m_failure;
};
