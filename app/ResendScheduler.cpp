#include "ResendScheduler.h"

#include "BundleText.h"
#include "FileResender.h"
#include "ResentConfig.h"
#include "RunningConfig.h"
#include "SessionSettings.h"
#include "SignalWatcher.h"
#include "TokenLogin.h"
#include "Trace.h"

#include <Exception.h>
#include <FileHelper.h>
#include <SmtpConfig.h>
#include <SmtpFailure.h>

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
    closeSession();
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
    m_watcher = watcher;
    connect(watcher, &SignalWatcher::signalReceived, this, &ResendScheduler::onSignal);
}

void ResendScheduler::onSignal(int signalNumber)
{
    const bool hangup = signalNumber == SIGHUP;
    if (m_inCycle) {
        // Acted on between two messages (cycleInterrupted). The service
        // manager learns of a stop now, of a reload when it runs.
        if (hangup) {
            m_reloadRequested = true;
        } else {
            m_stopRequested = true;
            m_notifier.stopping();
        }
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
    // The timer stays the one way a cycle starts.
    m_timer.start(0);
}

bool ResendScheduler::cycleInterrupted(qsizetype filesLeft)
{
    // The cycle holds the event loop, and with it the watchdog's timer.
    m_notifier.keepAlive();
    if (m_watcher)
        m_watcher->readPending();
    if (!m_stopRequested && !m_reloadRequested)
        return false;
    m_trace.out(bundleText(m_stopRequested ? "StopRequested" : "ReloadRequested").arg(filesLeft));
    return true;
}

void ResendScheduler::openSession(const ResentConfig& config)
{
    m_session = sessionSettings(config);
    // A server that answers keeps the watchdog quiet through a long
    // transfer; one that does not is given up on after the session's waits.
    m_session->setActivityHandler([this] { m_notifier.keepAlive(); });
    TokenLogin::openSession(*m_session, config.oauthTokenSource().get());
    m_trace.out(bundleText("SmtpSessionOpened"));
}

void ResendScheduler::closeSession()
{
    // The settings close their session as they go.
    m_session.reset();
    m_trace.out(bundleText("SmtpSessionClosed"));
}

void ResendScheduler::runCycle()
{
    m_cycleClock.start();
    m_inCycle = true;
    m_messageNotAccepted = false;
    m_counts = CycleCounts();
    m_listed = false;
    m_youngestWait = -1;
    m_arrivedInCycle = false;
    // The configuration in force now serves the whole cycle: a reload waits
    // for its end.
    const std::shared_ptr<const ResentConfig> config = m_config.current();
    try {
        m_trace.out(QString());
        m_trace.out(QString(120, QLatin1Char('=')));
        openSession(*config);
        const QString title = bundleText("SmtpConf");
        m_trace.out(QString());
        m_trace.out(title);
        m_trace.out(QString(title.size(), QLatin1Char('-')));
        m_trace.out(QLatin1Char('\n') + m_session->toString());
        sendFiles(listFiles(*config), *config);
        closeSession();
    } catch (Exception& e) {
        closeSession();
        m_trace.err(e.detail());
        leaveUntried(*config);
    } catch (...) {
        closeSession();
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
    FileResender work(*m_session, config, m_trace);
    for (qsizetype index = 0; index < paths.size(); ++index) {
        const qsizetype rest = paths.size() - index;
        if (cycleInterrupted(rest)) {
            m_counts.left = rest;
            break;
        }
        try {
            switch (work.resendFile(paths.at(index))) {
            case FileResender::Outcome::Sent:
                ++m_counts.sent;
                break;
            case FileResender::Outcome::Kept:
                ++m_counts.kept;
                m_messageNotAccepted = true;
                break;
            case FileResender::Outcome::Skipped:
                ++m_counts.skipped;
                break;
            }
        } catch (SmtpFailure& e) {
            // The others would fail the same way: they wait for the next pass.
            ++m_counts.kept;
            m_counts.left = rest - 1;
            m_messageNotAccepted = true;
            m_trace.err(bundleText("SessionFailed").arg(e.reason(), QString::number(rest)));
            break;
        }
    }
    m_youngestWait = work.youngestWait();
}

void ResendScheduler::leaveUntried(const ResentConfig& config)
{
    // A session that could not even be set up (a CA file gone since the
    // load) still leaves every file unsent.
    if (!m_listed)
        listFiles(config);
    const qsizetype untried = m_counts.found - m_counts.sent - m_counts.kept - m_counts.skipped - m_counts.left;
    if (untried <= 0)
        return;
    m_counts.left += untried;
    m_messageNotAccepted = true;
}

void ResendScheduler::endCycle()
{
    m_inCycle = false;
    const QString summary = cycleSummary();
    m_trace.out(summary);
    m_notifier.status(summary);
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
    int wait = reloaded ? 1000 : config->timeBeforeNewLoop() * 60000;
    if (m_sourceWatcher.isWatching()) {
        m_sourceWatcher.recover();
        // A file left for being too young goes as soon as it is old enough.
        if (m_youngestWait >= 0)
            wait = int(qMin<qint64>(wait, (m_youngestWait + 1) * 1000));
        if (m_arrivedInCycle)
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
