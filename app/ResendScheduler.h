#pragma once

#include "MetricsFile.h"
#include "ResendCycle.h"
#include "RetryOrder.h"
#include "ServiceNotifier.h"
#include "SessionServices.h"
#include "SourceWatcher.h"

#include <QObject>
#include <QTimer>

class RunningConfig;
class SignalWatcher;
class Trace;

// When the resend cycles run. On a single-shot timer, each cycle
// (ResendCycle) sends the .eml files of the source directory with the
// configuration in force, over the configured number of SMTP sessions, and
// returns its report; the scheduler says what it did in a summary line,
// which is also the service's status for the service manager
// (ServiceNotifier), and re-arms the timer (or ends the event loop in
// single-pass mode). The configured rate holds across sessions and cycles,
// and the OAuth tokens outlive them (SessionServices). With immediate
// pickup, a file that appears in the source directory starts a cycle soon
// (SourceWatcher), the timer staying as the safety net. Signals stop the
// service or reload its configuration once each session's transfer in
// flight is abandoned (before the end of its message data) or answered
// (after it).
class ResendScheduler : public QObject
{
    Q_OBJECT

public:
    // Checks once that the configured SMTP host resolves; throws Exception
    // when it does not. config and trace must outlive the scheduler.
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
    // Says what the cycle did, then stops, reloads or re-arms the timer.
    void endCycle(const ResendCycle::Report& report, qint64 elapsedMs);

    RunningConfig& m_config;
    Trace& m_trace;
    // What the sessions of every cycle share.
    SessionServices m_services;
    // The files refused for now go last.
    RetryOrder m_retryOrder;
    // The cycle that runs; null between cycles.
    ResendCycle* m_cycle = nullptr;
    QTimer m_timer;
    ServiceNotifier m_notifier;
    SourceWatcher m_sourceWatcher;
    // What the cycles did since the start, for the metrics file.
    MetricsFile m_metrics;
    // New files came while a cycle ran.
    bool m_arrivedInCycle = false;
    bool m_inCycle = false;
    bool m_stopRequested = false;
    bool m_reloadRequested = false;
    // The server limited the pace: the next cycle comes after the usual wait.
    bool m_throttled = false;
    // What the event loop ends with, also when a signal ends it later.
    int m_exitCode = 0;
};
