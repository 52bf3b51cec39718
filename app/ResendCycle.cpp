#include "ResendCycle.h"

#include "BundleText.h"
#include "RateLimiter.h"
#include "ResentConfig.h"
#include "RetryOrder.h"
#include "SessionServices.h"
#include "TokenLogin.h"
#include "Trace.h"

#include <FileHelper.h>
#include <OAuthFailure.h>
#include <OAuthTokenSource.h>
#include <SmtpFailure.h>
#include <SmtpSession.h>
#include <Text.h>

#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include <pthread.h>

struct ResendCycle::Session {
    Session(CycleToken* token, const SmtpSettings& settings)
        : login(token, settings)
    {
    }

    SmtpSession smtp;
    TokenLogin login;
    std::thread thread;
    // Milliseconds on the steady clock.
    std::atomic<qint64> lastSign{0};
    // Opening, or waiting for its turn: not silent.
    std::atomic<bool> waiting{false};
    std::atomic<bool> working{false};
    // Set by the thread once its session opened, or failed to.
    std::atomic<bool> opened{false};
    std::atomic<bool> settled{false};
    // Written by the thread, read once it has ended.
    qint64 youngestWait = -1;
};

bool ResendCycle::Report::allAccepted() const
{
    // Files left by a signal were not refused: they go with the next pass.
    return counts.kept == 0 && stop != Stop::SessionFailed && stop != Stop::Throttled
        && !(stop == Stop::Failed && counts.left > 0);
}

ResendCycle::ResendCycle(const ResentConfig& config, SessionServices& services, RetryOrder& order)
    : m_config(config)
    , m_order(order)
    , m_trace(services.trace())
    , m_limiter(services.limiter())
{
    if (OAuthTokenSource* source = services.tokenSource())
        m_token = std::make_unique<CycleToken>(*source);
}

ResendCycle::~ResendCycle()
{
    joinAll();
}

void ResendCycle::joinAll()
{
    // For a cycle left before its sessions ended.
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

ResendCycle::Report ResendCycle::run()
{
    m_trace.out(QString());
    m_trace.out(QString(120, QLatin1Char('=')));
    // The files refused for now go last.
    m_paths = m_order.apply(listFiles());
    m_counts.found = m_paths.size();
    if (m_paths.isEmpty()) {
        m_trace.out(bundleText("NumberOfEmlFiles"), 1, {QStringLiteral("0")});
    } else {
        // No more sessions than files: one that would send nothing is not
        // opened. The first one opens alone: its report comes before the
        // count of the files, and a failure to open ends the cycle there.
        const qsizetype sessions = qMin<qsizetype>(m_config.smtpSessions(), m_paths.size());
        for (qsizetype index = 0; index < sessions; ++index)
            m_sessions.push_back(std::make_unique<Session>(m_token.get(), m_config.smtpSettings()));
        Session& first = *m_sessions.front();
        start(first);
        waitUntil([&first] { return first.settled.load(); });
        if (first.opened.load() && m_stop.load() == Stop::None) {
            for (qsizetype index = 1; index < sessions; ++index)
                start(*m_sessions.at(index));
        }
        waitUntil([this] {
            return std::none_of(m_sessions.cbegin(), m_sessions.cend(),
                                [](const auto& session) { return session->working.load(); });
        });
        // Their work is over: the threads end by themselves.
        for (const auto& session : m_sessions) {
            if (session->thread.joinable())
                session->thread.join();
        }
    }
    finish();

    const std::lock_guard<std::mutex> lock(m_mutex);
    m_order.learn(m_tried);
    Report report;
    report.counts = m_counts;
    report.stop = m_stop.load();
    report.stopReason = m_stopReason;
    // Every file tried and kept in place, and every file not tried.
    report.filesWaiting = m_counts.kept - m_counts.moved + m_counts.left;
    for (const auto& session : m_sessions) {
        if (session->youngestWait >= 0)
            report.youngestWait =
                report.youngestWait < 0 ? session->youngestWait : qMin(report.youngestWait, session->youngestWait);
    }
    return report;
}

QList<QByteArray> ResendCycle::listFiles()
{
    const FileHelper::Scan scan = FileHelper::scanFiles(QFile::encodeName(m_config.sourcePath()),
                                                        QByteArrayLiteral(".eml"), m_config.isRecursive());
    for (const FileHelper::ScanFailure& failure : scan.failures) {
        m_trace.err(bundleText("DirectoryUnreadable"), 2,
                    {FileHelper::displayPath(failure.path), qt_error_string(failure.error)});
    }
    return scan.paths;
}

void ResendCycle::start(Session& session)
{
    session.working.store(true);
    session.waiting.store(true);
    session.lastSign.store(now());
    Session* mine = &session;
    try {
        session.thread = std::thread([this, mine] {
            work(*mine);
            mine->settled.store(true);
            mine->working.store(false);
        });
    } catch (const std::system_error& e) {
        session.working.store(false);
        session.settled.store(true);
        // The sessions that did start send the files.
        if (&session == m_sessions.front().get())
            fail(Exception(bundleText("UndeterminedError") + QStringLiteral(": ") + QString::fromLocal8Bit(e.what())));
    }
}

void ResendCycle::waitUntil(const std::function<bool()>& done)
{
    // Signals, the watchdog and the source watcher are served meanwhile.
    // The sessions' threads tell of their progress through atomics alone,
    // read at each turn of the loop: a short timer keeps it turning, so that
    // no Qt object is touched from two threads.
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&loop, &done] {
        if (done())
            loop.quit();
    });
    tick.start(PollMs);
    if (!done())
        loop.exec();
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

    const bool first = &session == m_sessions.front().get();
    // A trace of the session's own, for the timestamp it keeps; each line is
    // one insertion into the shared stream, whole.
    Trace trace(m_trace.locale());
    try {
        // A server that answers keeps the session alive in the watchdog's
        // eyes; one that does not is given up on after the session's waits.
        Session* alive = &session;
        session.smtp.setActivityHandler([alive] { alive->lastSign.store(now()); });
        const auto abandon = [this] { return m_abandon.load(); };
        session.smtp.setStopRequest(abandon);
        session.login.setStopRequest(abandon);
        try {
            session.login.open(session.smtp);
        } catch (...) {
            session.settled.store(true);
            throw;
        }
        trace.out(bundleText("SmtpSessionOpened"));
        if (first)
            traceOpening(trace, session.smtp, m_paths.size());
        session.opened.store(true);
        session.settled.store(true);
        session.lastSign.store(now());
        session.waiting.store(false);

        FileResender resender(session.smtp, session.login, m_config, trace);
        resender.setNamingFiles(m_sessions.size() > 1);
        resender.setJudge([this](const SmtpFailure* failure, const FailurePolicy::Lifetime& lifetime) {
            return judge(failure, lifetime);
        });
        resender.setTurn([this, &session] {
            session.waiting.store(true);
            const bool go = m_limiter.takeTurn([this] { return m_stop.load() != Stop::None; });
            session.lastSign.store(now());
            session.waiting.store(false);
            return go;
        });
        while (const std::optional<QByteArray> path = take()) {
            session.lastSign.store(now());
            record(resender.resendFile(*path), trace);
        }
        session.youngestWait = resender.youngestWait();
    } catch (OAuthFailure& e) {
        // A token wait that a signal ended: the signal says why the files
        // stay, not a failure of the cycle.
        if (!e.stopped())
            fail(e);
    } catch (Exception& e) {
        fail(e);
    } catch (...) {
        fail(Exception(bundleText("UndeterminedError")));
    }
    session.waiting.store(false);
}

void ResendCycle::traceOpening(Trace& trace, const SmtpSession& session, qsizetype files)
{
    const QString title = bundleText("SmtpConf");
    trace.out(QString());
    trace.out(title);
    trace.out(QString(title.size(), QLatin1Char('-')));
    trace.out(QLatin1Char('\n') + session.toString()
              + Text::justifyLabel(bundleText("CheckEhloName"), 60, true, QLatin1Char('.')) + QLatin1Char(' ')
              + session.ehloNameInUse() + QLatin1Char('\n'));
    trace.out(bundleText("NumberOfEmlFiles"), 1, {QString::number(files)});
}

void ResendCycle::finish()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_counts.left += m_paths.size() - m_next;
    }
    // The threads have ended: what they counted is all there.
    const Counts counts = m_counts;
    switch (m_stop.load()) {
    case Stop::None:
    case Stop::Failed:
        break;
    case Stop::Interrupted:
        m_trace.out(bundleText(m_stopSignal.load() ? "StopRequested" : "ReloadRequested").arg(counts.left));
        break;
    case Stop::SessionFailed:
        // The counts of the summary that follows, whatever the sessions did.
        m_trace.err(
            bundleText("SessionFailed").arg(m_stopReason, QString::number(counts.kept), QString::number(counts.left)));
        break;
    case Stop::Throttled:
        m_trace.err(
            bundleText("Throttled").arg(m_stopReason, QString::number(counts.kept - counts.moved + counts.left)));
        break;
    }
    // Each session is closed by the thread that runs the cycle, its own
    // having ended.
    for (const auto& session : m_sessions) {
        if (!session->opened.load())
            continue;
        session->smtp.close();
        m_trace.out(bundleText("SmtpSessionClosed"));
    }
    if (m_failure)
        m_trace.err(m_failure->detail());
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

void ResendCycle::requestStop(Stop why, bool reload)
{
    if (why == Stop::Interrupted) {
        if (!reload)
            m_stopSignal.store(true);
        m_abandon.store(true);
    }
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
        if (session->working.load() && !session->waiting.load())
            longest = qMax(longest, at - session->lastSign.load());
    }
    return longest;
}
