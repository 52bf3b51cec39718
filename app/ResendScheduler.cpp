#include "ResendScheduler.h"

#include "BundleText.h"
#include "ResentConfig.h"
#include "RunningConfig.h"
#include "SessionSettings.h"
#include "SignalWatcher.h"
#include "Trace.h"

#include <Exception.h>
#include <FileHelper.h>
#include <SmtpConfig.h>
#include <Text.h>

#include <QCoreApplication>
#include <QFile>

#include <csignal>

ResendScheduler::ResendScheduler(RunningConfig& config, Trace& trace, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_trace(trace)
{
    // Refused settings stop the service now rather than fail every cycle.
    sessionSettings(*m_config.current());
}

ResendScheduler::~ResendScheduler()
{
    closeSessions();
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
            m_cycle->requestStop(ResendCycle::Stop::Interrupted);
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

void ResendScheduler::openSessions(const ResentConfig& config)
{
    m_cycle = std::make_unique<ResendCycle>(config, m_trace, m_limiter);
    const SmtpConfig& first = m_cycle->openSession();
    const QString title = bundleText("SmtpConf");
    m_trace.out(QString());
    m_trace.out(title);
    m_trace.out(QString(title.size(), QLatin1Char('-')));
    m_trace.out(QLatin1Char('\n') + first.toString()
                + Text::justifyLabel(bundleText("CheckEhloName"), 60, true, QLatin1Char('.')) + QLatin1Char(' ')
                + first.ehloNameInUse() + QLatin1Char('\n'));
}

void ResendScheduler::closeSessions()
{
    if (m_cycle && m_cycle->sessionCount() > 0)
        m_cycle->closeSessions();
    else
        m_trace.out(bundleText("SmtpSessionClosed"));
    m_cycle.reset();
}

void ResendScheduler::runCycle()
{
    m_cycleClock.start();
    m_inCycle = true;
    m_messageNotAccepted = false;
    m_throttled = false;
    m_counts = ResendCycle::Counts();
    m_listed = false;
    m_youngestWait = -1;
    m_arrivedInCycle = false;
    // The configuration in force now serves the whole cycle: a reload waits
    // for its end.
    const std::shared_ptr<const ResentConfig> config = m_config.current();
    m_limiter.setRate(config->maxMessagesPerMinute());
    try {
        m_trace.out(QString());
        m_trace.out(QString(120, QLatin1Char('=')));
        openSessions(*config);
        sendFiles(m_retryOrder.apply(listFiles(*config)), *config);
        closeSessions();
    } catch (Exception& e) {
        closeSessions();
        m_trace.err(e.detail());
        leaveUntried(*config);
    } catch (...) {
        closeSessions();
        m_trace.err(bundleText("UndeterminedError"));
        leaveUntried(*config);
    }
    endCycle();
}

QList<QByteArray> ResendScheduler::listFiles(const ResentConfig& config)
{
    const FileHelper::Scan scan =
        FileHelper::scanFiles(QFile::encodeName(config.sourcePath()), QByteArrayLiteral(".eml"), config.isRecursive());
    for (const FileHelper::ScanFailure& failure : scan.failures) {
        m_trace.err(bundleText("DirectoryUnreadable"), 2,
                    {FileHelper::displayPath(failure.path), qt_error_string(failure.error)});
    }
    m_listed = true;
    m_counts.found = scan.paths.size();
    return scan.paths;
}

void ResendScheduler::sendFiles(const QList<QByteArray>& paths, const ResentConfig& config)
{
    m_trace.out(bundleText("NumberOfEmlFiles"), 1, {QString::number(paths.size())});
    // No more sessions than files: one that would send nothing is not opened.
    const qsizetype sessions = qMin<qsizetype>(config.smtpSessions(), paths.size());
    while (m_cycle->sessionCount() < sessions)
        m_cycle->openSession();
    m_cycle->setFiles(paths);
    // A stop asked for while the sessions opened.
    if (m_stopRequested || m_reloadRequested)
        m_cycle->requestStop(ResendCycle::Stop::Interrupted);
    // The event loop turns while the sessions send: it pings the watchdog
    // for them as long as none of them stands still.
    m_notifier.watchTask([this] { return m_cycle ? m_cycle->silenceMs() : 0; });
    try {
        m_cycle->run();
    } catch (...) {
        m_notifier.watchTask({});
        m_counts = m_cycle->counts();
        m_messageNotAccepted = m_counts.kept > 0;
        throw;
    }
    m_notifier.watchTask({});
    m_retryOrder.learn(m_cycle->triedFiles());
    m_counts = m_cycle->counts();
    m_youngestWait = m_cycle->youngestWait();
    m_messageNotAccepted = m_counts.kept > 0;
    traceStop();
}

void ResendScheduler::traceStop()
{
    const qsizetype waiting = m_cycle->filesWaiting();
    switch (m_cycle->stop()) {
    case ResendCycle::Stop::None:
    case ResendCycle::Stop::Failed:
        break;
    case ResendCycle::Stop::Interrupted:
        m_trace.out(bundleText(m_stopRequested ? "StopRequested" : "ReloadRequested").arg(m_counts.left));
        break;
    case ResendCycle::Stop::SessionFailed:
        m_messageNotAccepted = true;
        // The counts of the summary that follows, whatever the sessions did.
        m_trace.err(bundleText("SessionFailed")
                        .arg(m_cycle->stopReason(), QString::number(m_counts.kept), QString::number(m_counts.left)));
        break;
    case ResendCycle::Stop::Throttled:
        m_messageNotAccepted = true;
        m_throttled = true;
        m_trace.err(bundleText("Throttled").arg(m_cycle->stopReason(), QString::number(waiting)));
        break;
    }
}

void ResendScheduler::leaveUntried(const ResentConfig& config)
{
    // A session that could not even be set up (a CA file gone since the
    // load) still leaves every file unsent.
    if (!m_listed)
        listFiles(config);
    const qsizetype untried = m_counts.found - m_counts.sent - m_counts.kept - m_counts.skipped - m_counts.left;
    m_counts.left += qMax<qsizetype>(untried, 0);
    if (m_counts.left > 0)
        m_messageNotAccepted = true;
}

void ResendScheduler::endCycle()
{
    m_inCycle = false;
    const QString summary = cycleSummary();
    m_trace.out(summary);
    m_notifier.status(summary);
    // With the configuration the cycle ran with: a reload comes after.
    m_metrics.addCycle(m_counts, m_cycleClock.elapsed());
    m_metrics.publish(*m_config.current(), m_trace);
    // A single pass tells whether every message it tried was accepted; the
    // single-pass setting survives a reload.
    m_exitCode = m_config.current()->isOneShot() && m_messageNotAccepted ? 4 : 0;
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
        if (m_youngestWait >= 0 && !m_throttled)
            wait = int(qMin<qint64>(wait, (m_youngestWait + 1) * 1000));
        if (m_arrivedInCycle && !m_throttled)
            wait = qMin(wait, SourceWatcher::SettleMs);
    }
    m_timer.start(wait);
}

QString ResendScheduler::cycleSummary() const
{
    const double seconds = double(m_cycleClock.elapsed()) / 1000.0;
    return bundleText("CycleSummary")
        .arg(QString::number(m_counts.found), QString::number(m_counts.sent), QString::number(m_counts.kept),
             QString::number(m_counts.skipped), QString::number(m_counts.left),
             m_trace.locale().toString(seconds, 'f', 1));
}
