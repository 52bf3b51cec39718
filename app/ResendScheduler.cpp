#include "ResendScheduler.h"

#include "BundleText.h"
#include "ResentConfig.h"
#include "RunningConfig.h"
#include "SignalWatcher.h"
#include "Trace.h"

#include <SmtpSettings.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <csignal>

ResendScheduler::ResendScheduler(RunningConfig& config, Trace& trace, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_trace(trace)
    , m_services(trace, config.current()->makeOAuthTokenSource())
{
    // A host without an address stops the service now rather than fail
    // every cycle.
    SmtpSettings::checkHostResolves(m_config.current()->smtpHost());
}

ResendScheduler::~ResendScheduler()
{
    // The service's last word on its sessions: none is open any more.
    m_trace.out(bundleText("SmtpSessionClosed"));
}

void ResendScheduler::start()
{
    connect(&m_timer, &QTimer::timeout, this, &ResendScheduler::runCycle, Qt::UniqueConnection);
    connect(&m_sourceWatcher, &SourceWatcher::filesArrived, this, &ResendScheduler::onFilesArrived,
            Qt::UniqueConnection);
    m_timer.setSingleShot(true);
    m_timer.start(1000);
    followPickupSetting(false);
    m_notifier.ready();
}

void ResendScheduler::watchSignals(SignalWatcher* watcher)
{
    connect(watcher, &SignalWatcher::signalReceived, this, &ResendScheduler::onSignal);
}

void ResendScheduler::onSignal(int signalNumber)
{
    const bool hangup = signalNumber == SIGHUP;
    if (m_inCycle) {
        // The sessions stop between two messages; the cycle's end acts on
        // the request. The service manager learns of a stop now, of a
        // reload when it runs.
        if (hangup) {
            m_reloadRequested = true;
        } else {
            m_stopRequested = true;
            m_notifier.stopping();
        }
        if (m_cycle)
            m_cycle->requestStop(ResendCycle::Stop::Interrupted, hangup);
    } else if (hangup) {
        reload();
    } else {
        stop();
    }
}

void ResendScheduler::reload()
{
    m_notifier.reloading();
    QString failure;
    const bool reloaded = m_config.reload(m_trace, &failure);
    m_notifier.reloadFailed(reloaded ? QString() : bundleText("ReloadFailedStatus").arg(failure));
    followPickupSetting(true);
    m_notifier.ready();
}

void ResendScheduler::stop()
{
    m_notifier.stopping();
    QCoreApplication::exit(m_exitCode);
}

void ResendScheduler::followPickupSetting(bool filesAreNew)
{
    const std::shared_ptr<const ResentConfig> config = m_config.current();
    if (config->isImmediatePickup() && !config->isOneShot())
        m_sourceWatcher.watch(config->sourcePath(), config->isRecursive(), filesAreNew);
    else
        m_sourceWatcher.stop();
}

void ResendScheduler::onFilesArrived()
{
    // Never a cycle inside a cycle: the one that runs sees to it at its end.
    if (m_inCycle) {
        m_arrivedInCycle = true;
        return;
    }
    // A server that limited the pace gets the usual wait: the timer, armed
    // for it, takes these files too.
    if (m_throttled)
        return;
    // The timer stays the one way a cycle starts.
    m_timer.start(0);
}

void ResendScheduler::runCycle()
{
    QElapsedTimer clock;
    clock.start();
    m_inCycle = true;
    m_arrivedInCycle = false;
    // The configuration in force now serves the whole cycle: a reload waits
    // for its end.
    const std::shared_ptr<const ResentConfig> config = m_config.current();
    m_services.limiter().setRate(config->maxMessagesPerMinute());
    ResendCycle cycle(*config, m_services, m_retryOrder);
    m_cycle = &cycle;
    // The event loop turns while the sessions send: it pings the watchdog
    // for them as long as none of them stands still.
    m_notifier.watchTask([&cycle] { return cycle.silenceMs(); });
    const ResendCycle::Report report = cycle.run();
    m_notifier.watchTask({});
    m_cycle = nullptr;
    endCycle(report, clock.elapsed());
}

void ResendScheduler::endCycle(const ResendCycle::Report& report, qint64 elapsedMs)
{
    m_inCycle = false;
    m_throttled = report.stop == ResendCycle::Stop::Throttled;
    const ResendCycle::Counts& counts = report.counts;
    const QString summary =
        bundleText("CycleSummary")
            .arg(QString::number(counts.found), QString::number(counts.sent), QString::number(counts.kept),
                 QString::number(counts.skipped), QString::number(counts.left),
                 m_trace.locale().toString(double(elapsedMs) / 1000.0, 'f', 1));
    m_trace.out(summary);
    m_notifier.status(summary);
    // With the configuration the cycle ran with: a reload comes after.
    m_metrics.addCycle(counts, elapsedMs);
    m_metrics.publish(*m_config.current(), m_trace);
    // A single pass tells whether every message it tried was accepted; the
    // single-pass setting survives a reload.
    m_exitCode = m_config.current()->isOneShot() && !report.allAccepted() ? 4 : 0;
    if (m_stopRequested) {
        stop();
        return;
    }
    // The cycle ended early for this reload: the next one sends the rest soon.
    const bool reloaded = m_reloadRequested;
    if (reloaded) {
        m_reloadRequested = false;
        reload();
    }
    const std::shared_ptr<const ResentConfig> config = m_config.current();
    if (config->isOneShot()) {
        stop();
        return;
    }
    // A server that limits the pace gets the usual wait, whatever came
    // meanwhile.
    int wait = reloaded && !m_throttled ? 1000 : config->timeBeforeNewLoop() * 60000;
    if (m_sourceWatcher.isWatching()) {
        m_sourceWatcher.recover();
        // A file left for being too young goes as soon as it is old enough.
        if (report.youngestWait >= 0 && !m_throttled)
            wait = int(qMin<qint64>(wait, (report.youngestWait + 1) * 1000));
        if (m_arrivedInCycle && !m_throttled)
            wait = qMin(wait, SourceWatcher::SettleMs);
    }
    m_timer.start(wait);
}
