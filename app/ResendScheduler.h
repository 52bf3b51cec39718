#pragma once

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
class SmtpConfig;
class Trace;

// When the resend cycles run, and what each one did. On a single-shot timer,
// each cycle opens one SMTP session with the configuration in force, hands
// every .eml file of the source directory to the per-file work
// (FileResender) over that session, closes it, and re-arms the timer (or
// ends the event loop in single-pass mode). A failure of the session ends
// the cycle's sending at once. Each cycle ends with a summary line, which is
// also the service's status for the service manager (ServiceNotifier); with
// immediate pickup, a file that appears in the source directory starts a
// cycle soon (SourceWatcher), the timer staying as the safety net. Signals
// stop the service or reload its configuration, between two messages.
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
    // SIGINT and SIGTERM end the event loop. During a cycle, signals are read
    // between two messages: the message in flight is finished, then the
    // cycle ends there (its session closed), and the reload or the stop
    // follows, so that no cycle sends with two configurations.
    void watchSignals(SignalWatcher* watcher);

public Q_SLOTS:
    // One resend cycle.
    void runCycle();

private:
    // What became of the files of the current, or last, cycle.
    struct CycleCounts {
        qsizetype found = 0;
        qsizetype sent = 0;
        qsizetype kept = 0; // their message was not accepted
        qsizetype skipped = 0;
        qsizetype left = 0; // not tried: sending stopped early
    };

    void openSession(const ResentConfig& config);
    void closeSession();
    // The .eml files of the source directory; counts them as found.
    QList<QByteArray> listFiles(const ResentConfig& config);
    void sendFiles(const QList<QByteArray>& paths, const ResentConfig& config);
    // After a failure of the cycle itself: the files found and not tried
    // are left for the next cycle, their messages not accepted.
    void leaveUntried(const ResentConfig& config);
    void onSignal(int signalNumber);
    // Reads the signals that came during the last message; true, after a
    // line that says how many files are left, when one of them ends the cycle.
    bool cycleInterrupted(qsizetype filesLeft);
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
    // The SMTP session of the cycle that runs; none between cycles.
    std::unique_ptr<SmtpConfig> m_session;
    QTimer m_timer;
    ServiceNotifier m_notifier;
    SourceWatcher m_sourceWatcher;
    CycleCounts m_counts;
    // The files of the cycle were listed.
    bool m_listed = false;
    QElapsedTimer m_cycleClock;
    // Seconds until the youngest file left for being too young may go; -1
    // when none was.
    qint64 m_youngestWait = -1;
    // New files came while a cycle ran.
    bool m_arrivedInCycle = false;
    SignalWatcher* m_watcher = nullptr;
    bool m_inCycle = false;
    bool m_stopRequested = false;
    bool m_reloadRequested = false;
    // A message of this cycle was not accepted: its file stays, or was
    // moved as refused.
    bool m_messageNotAccepted = false;
    // What the event loop ends with, also when a signal ends it later.
    int m_exitCode = 0;
};
