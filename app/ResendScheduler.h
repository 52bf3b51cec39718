#pragma once

#include "MetricsFile.h"
#include "RateLimiter.h"
#include "ResendCycle.h"
#include "RetryOrder.h"
#include "ServiceNotifier.h"
#include "SourceWatcher.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class ResentConfig;
class RunningConfig;
class SignalWatcher;
class Trace;

// When the resend cycles run, and what each one did. On a single-shot timer,
// each cycle opens the configured number of SMTP sessions with the
// configuration in force, sends every .eml file of the source directory over
// them (ResendCycle, a thread per session), closes them, and re-arms the
// timer (or ends the event loop in single-pass mode). A failure of a
// session, or a server that limits the pace, ends the cycle's sending. The
// configured rate holds across sessions and cycles (RateLimiter). Each cycle
// ends with a summary line, which is also the service's status for the
// service manager (ServiceNotifier); with immediate pickup, a file that
// appears in the source directory starts a cycle soon (SourceWatcher), the
// timer staying as the safety net. Signals stop the service or reload its
// configuration once each session's transfer in flight is abandoned (before
// the end of its message data) or answered (after it).
class ResendScheduler : public QObject
{
    Q_OBJECT

public:
    // Puts the session settings of the configuration in force through the
    // session's checks once; throws Exception when they are refused. config
    // and trace must outlive the scheduler.
    ResendScheduler(RunningConfig& config, Trace& trace, QObject* parent = nullptr);
    ~ResendScheduler() override;

    // Runs the first cycle one second from now, then tells the service
    // manager that the service is ready.
    void start();

    // Acts on the signals of watcher: SIGHUP reloads the configuration,
    // SIGINT and SIGTERM end the event loop. During a cycle, the event loop
    // turns while the sessions send: a signal stops every session at once
    // (see ResendCycle::requestStop), then the cycle ends there (its
    // sessions closed), and the reload or the stop follows, so that no cycle
    // sends with two configurations.
    void watchSignals(SignalWatcher* watcher);

public Q_SLOTS:
    // One resend cycle.
    void runCycle();

private:
    // Opens the sessions and says what the first one uses.
    void openSessions(const ResentConfig& config);
    void closeSessions();
    // The .eml files of the source directory; counts them as found.
    QList<QByteArray> listFiles(const ResentConfig& config);
    void sendFiles(const QList<QByteArray>& paths, const ResentConfig& config);
    // The line that says why sending stopped early, if it did.
    void traceStop();
    // After a failure of the cycle itself: the files found and not tried
    // are left for the next cycle, their messages not accepted.
    void leaveUntried(const ResentConfig& config);
    void onSignal(int signalNumber);
    // Reloads the configuration, telling the service manager (a failure
    // stays in the status until a reload succeeds), and follows its
    // immediate pickup setting.
    void reload();
    // Ends the event loop with the exit code, telling the service manager.
    void stop();
    // Watches the source directory when immediate pickup is on; after a
    // reload that starts the watch, the files waiting start a cycle too.
    void followPickupSetting(bool filesAreNew);
    void onFilesArrived();
    QString cycleSummary() const;
    void endCycle();

    RunningConfig& m_config;
    Trace& m_trace;
    // The sessions and files of the cycle that runs; none between cycles.
    std::unique_ptr<ResendCycle> m_cycle;
    // The pace of every session, across cycles.
    RateLimiter m_limiter;
    // The files refused for now go last.
    RetryOrder m_retryOrder;
    QTimer m_timer;
    ServiceNotifier m_notifier;
    SourceWatcher m_sourceWatcher;
    ResendCycle::Counts m_counts;
    // What the cycles did since the start, for the metrics file.
    MetricsFile m_metrics;
    // The files of the cycle were listed.
    bool m_listed = false;
    QElapsedTimer m_cycleClock;
    // Seconds until the youngest file left for being too young may go; -1
    // when none was.
    qint64 m_youngestWait = -1;
    // New files came while a cycle ran.
    bool m_arrivedInCycle = false;
    bool m_inCycle = false;
    bool m_stopRequested = false;
    bool m_reloadRequested = false;
    // A message of this cycle was not accepted: its file stays, or was
    // moved as refused.
    bool m_messageNotAccepted = false;
    // The server limited the pace: the next cycle comes after the usual wait.
    bool m_throttled = false;
    // What the event loop ends with, also when a signal ends it later.
    int m_exitCode = 0;
};
