#include "ResendCycle.h"

#include "BundleText.h"
#include "RateLimiter.h"
#include "ResentConfig.h"
#include "SessionSettings.h"
#include "TokenLogin.h"
#include "Trace.h"

#include <SmtpConfig.h>
#include <SmtpFailure.h>

#include <QDateTime>
#include <QEventLoop>
#include <QMetaObject>

#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include <pthread.h>

struct ResendCycle::Session {
    std::unique_ptr<SmtpConfig> smtp;
    std::thread thread;
    // Milliseconds on the steady clock.
    std::atomic<qint64> lastSign{0};
    std::atomic<bool> waitingTurn{false};
    std::atomic<bool> working{false};
    // Written by the thread, read once it has ended.
    qint64 youngestWait = -1;
};

ResendCycle::ResendCycle(const ResentConfig& config, Trace& trace, RateLimiter& limiter)
    : m_config(config)
    , m_trace(trace)
    , m_limiter(limiter)
{
}

ResendCycle::~ResendCycle()
{
    joinAll();
}

void ResendCycle::joinAll()
{
    // run() joins its threads before it returns; this is for the event loop
    // that would have thrown.
    bool stopped = false;
    for (const auto& session : m_sessions) {
        if (!session->thread.joinable())
            continue;
        if (!stopped) {
            requestStop(Stop::Interrupted);
            stopped = true;
        }
        session->thread.join();
    }
}

qint64 ResendCycle::now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

SmtpConfig& ResendCycle::openSession()
{
    auto session = std::make_unique<Session>();
    session->smtp = sessionSettings(m_config);
    // A server that answers keeps the session alive in the watchdog's eyes;
    // one that does not is given up on after the session's waits.
    Session* alive = session.get();
    session->smtp->setActivityHandler([alive] { alive->lastSign.store(now()); });
    session->smtp->setStopRequest([this] { return m_abandon.load(); });
    TokenLogin::openSession(*session->smtp, m_config.oauthTokenSource().get());
    m_sessions.push_back(std::move(session));
    m_trace.out(bundleText("SmtpSessionOpened"));
    return *m_sessions.back()->smtp;
}

void ResendCycle::closeSessions()
{
    joinAll();
    for (const auto& session : m_sessions) {
        // The settings close their session as they go.
        session->smtp.reset();
        m_trace.out(bundleText("SmtpSessionClosed"));
    }
    m_sessions.clear();
}

void ResendCycle::setFiles(QList<QByteArray> paths)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_paths = std::move(paths);
    m_next = 0;
    m_counts = Counts();
    m_counts.found = m_paths.size();
    m_tried.clear();
}

void ResendCycle::run()
{
    if (m_paths.isEmpty() || m_sessions.empty())
        return;
    QEventLoop loop;
    // One for each session at work, and one that this thread holds until
    // every thread is started, so that the loop never quits early.
    std::atomic<qsizetype> working{qsizetype(m_sessions.size()) + 1};
    const auto ended = [&working, &loop] {
        // Queued: the loop handles it once it runs, whichever thread is last.
        if (working.fetch_sub(1) == 1)
            QMetaObject::invokeMethod(
                &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    };
    QString notStarted;
    qsizetype started = 0;
    for (const auto& session : m_sessions) {
        session->working.store(true);
        session->lastSign.store(now());
        Session* mine = session.get();
        try {
            session->thread = std::thread([this, mine, &ended] {
                work(*mine);
                mine->working.store(false);
                ended();
            });
            ++started;
        } catch (const std::system_error& e) {
            // The sessions that did start send the files.
            session->working.store(false);
            notStarted = QString::fromLocal8Bit(e.what());
            ended();
        }
    }
    if (working.fetch_sub(1) != 1) {
        // Signals, the watchdog and the source watcher are served meanwhile.
        loop.exec();
    }
    for (const auto& session : m_sessions) {
        if (session->thread.joinable())
            session->thread.join();
        if (session->youngestWait >= 0)
            m_youngestWait = m_youngestWait < 0 ? session->youngestWait : qMin(m_youngestWait, session->youngestWait);
    }

    const std::lock_guard<std::mutex> lock(m_mutex);
    m_counts.left += m_paths.size() - m_next;
    if (m_failure)
        throw *m_failure;
    if (started == 0)
        throw Exception(bundleText("UndeterminedError") + QStringLiteral(": ") + notStarted);
}

void ResendCycle::work(Session& session)
{
    // The program ignores SIGPIPE and libcurl, told CURLOPT_NOSIGNAL,
    // leaves the disposition alone; blocked in this thread as well, a write
    // on a connection the server closed fails with EPIPE even if a library
    // puts the default disposition back.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    // A trace of the session's own, for the timestamp it keeps; each line is
    // one insertion into the shared stream, whole.
    Trace trace(m_trace.locale());
    try {
        FileResender resender(*session.smtp, m_config, trace);
        resender.setNamingFiles(m_sessions.size() > 1);
        resender.setJudge([this](const SmtpFailure* failure, const FailurePolicy::Lifetime& lifetime) {
            return judge(failure, lifetime);
        });
        resender.setTurn([this, &session] {
            session.waitingTurn.store(true);
            const bool go = m_limiter.takeTurn([this] { return m_stop.load() != Stop::None; });
            session.lastSign.store(now());
            session.waitingTurn.store(false);
            return go;
        });
        while (const std::optional<QByteArray> path = take()) {
            session.lastSign.store(now());
            record(resender.resendFile(*path), trace);
        }
        session.youngestWait = resender.youngestWait();
    } catch (Exception& e) {
        fail(e);
    } catch (...) {
        fail(Exception(bundleText("UndeterminedError")));
    }
}

void ResendCycle::fail(const Exception& failure)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_failure)
            m_failure = failure;
        stopLocked(Stop::Failed, QString());
    }
    m_limiter.wake();
}

std::optional<QByteArray> ResendCycle::take()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stop.load() != Stop::None || m_next >= m_paths.size())
        return std::nullopt;
    return m_paths.at(m_next++);
}

void ResendCycle::requestStop(Stop why)
{
    if (why == Stop::Interrupted)
        m_abandon.store(true);
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        stopLocked(why, QString());
    }
    // Every session learns of a stop here: between two messages through
    // take(), while waiting for its turn through the limiter, and during a
    // transfer through its stop request.
    m_limiter.wake();
}

void ResendCycle::stopLocked(Stop why, const QString& reason)
{
    if (m_stop.load() != Stop::None)
        return;
    m_stop.store(why);
    m_stopReason = reason;
}

FailurePolicy::Verdict ResendCycle::judge(const SmtpFailure* failure, const FailurePolicy::Lifetime& lifetime)
{
    FailurePolicy::Verdict verdict;
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        verdict = FailurePolicy::judge(failure, lifetime, m_refusalsInARow);
        m_refusalsInARow = verdict.refusalsInARow;
        const bool before = m_stop.load() == Stop::None;
        if (verdict.cycle == FailurePolicy::Cycle::Throttled)
            stopLocked(Stop::Throttled, verdict.stopReason);
        else if (verdict.cycle == FailurePolicy::Cycle::SessionFailed)
            stopLocked(Stop::SessionFailed, verdict.stopReason);
        wake = before && m_stop.load() != Stop::None;
    }
    // Sessions waiting for their turn see the stop now.
    if (wake)
        m_limiter.wake();
    return verdict;
}

void ResendCycle::record(const FileResender::Result& result, Trace& trace)
{
    using Outcome = FileResender::Outcome;
    using Reason = FileResender::Reason;
    const std::lock_guard<std::mutex> lock(m_mutex);
    switch (result.outcome) {
    case Outcome::Sent:
        ++m_counts.sent;
        m_counts.lastSentMs = QDateTime::currentMSecsSinceEpoch();
        m_tried.append({result.path, false});
        return;
    case Outcome::Skipped:
        ++m_counts.skipped;
        return;
    case Outcome::Untried:
        ++m_counts.left;
        return;
    case Outcome::Gone:
        // Found at the listing, but there was nothing to do with it.
        --m_counts.found;
        return;
    case Outcome::Kept:
        break;
    }
    m_tried.append({result.path, result.refusedForNow});
    ++m_counts.kept;
    m_counts.moved += result.moved ? 1 : 0;
    m_counts.expired += result.expired ? 1 : 0;
    switch (result.reason) {
    case Reason::Refused:
        ++m_counts.refused;
        break;
    case Reason::Deferred:
        ++m_counts.deferred;
        break;
    case Reason::Session:
        ++m_counts.sessionFailures;
        break;
    case Reason::Unreadable:
    case Reason::None:
        ++m_counts.unreadable;
        break;
    }
    if (result.lifetimeError != 0 && !m_lifetimeErrorSaid) {
        m_lifetimeErrorSaid = true;
        trace.err(bundleText("LifetimeNotKept"), 2,
                  {result.file, QString::fromLocal8Bit(std::strerror(result.lifetimeError))});
    }
}

qint64 ResendCycle::silenceMs() const
{
    const qint64 at = now();
    qint64 longest = 0;
    for (const auto& session : m_sessions) {
        if (session->working.load() && !session->waitingTurn.load())
            longest = qMax(longest, at - session->lastSign.load());
    }
    return longest;
}

ResendCycle::Counts ResendCycle::counts() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}

QString ResendCycle::stopReason() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopReason;
}

qsizetype ResendCycle::filesWaiting() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Every file tried and kept in place, and every file not tried.
    return m_counts.kept - m_counts.moved + m_counts.left;
}

QList<QPair<QByteArray, bool>> ResendCycle::triedFiles() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_tried;
}
