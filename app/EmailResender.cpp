#include "EmailResender.h"

#include "BundleText.h"
#include "FileClaim.h"
#include "ResentConfig.h"
#include "Service.h"
#include "SignalWatcher.h"

#include <EmailHelper.h>
#include <Exception.h>
#include <FileHelper.h>
#include <MessageRewrite.h>
#include <SmtpConfig.h>
#include <SmtpFailure.h>
#include <TimestampHelper.h>

#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>

#include <csignal>
#include <memory>

namespace {

QString filled(const QString& text, int count, const QList<QString>& args)
{
    QString result = text;
    const qsizetype last = qMin<qsizetype>(count, args.size());
    for (qsizetype i = 1; i <= last; ++i)
        result.replace(QLatin1Char('%') + QString::number(i), args.at(i - 1));
    return result;
}

// The configuration holds the clear password: the session takes it in its
// clear form ("C"), which needs no key file.
QString prefixedPassword(const QString& clear)
{
    return QLatin1Char('C') + clear;
}

} // namespace

EmailResender::EmailResender(QObject* parent)
    : QObject(parent)
{
    const ResentConfig* config = ResentConfig::getInstance();
    auto startup =
        std::make_unique<SmtpConfig>(config->smtpHost(), config->smtpPort(), config->smtpTransport(), nullptr);
    if (config->smtpUser() && config->smtpPassword() && config->smtpAuthentication() != EmailAuthMode::none) {
        startup->setUser(*config->smtpUser());
        startup->setPrefixedPassword(prefixedPassword(*config->smtpPassword()));
        startup->setAuthenticationMode(config->smtpAuthentication());
    }
    if (config->dirOfCACerts())
        startup->setCADirCerts(*config->dirOfCACerts());
    if (config->fileOfCACert())
        startup->setCACertFile(*config->fileOfCACert());
    startup->setCertVerification(config->isCertVerified());
    if (FullEmailAddress* sender = config->sender())
        startup->setSender(*sender);
    startup->setStallTimeout(config->smtpStallTimeout());
    if (config->smtpEhloName())
        startup->setEhloName(*config->smtpEhloName());
    startup->setLocale(config->locale());
    startup->setVerboseMode(config->verboseMode());
    m_config = std::move(startup);
}

EmailResender::~EmailResender()
{
    closeSmtpSession();
}

QString EmailResender::messageIdDomain()
{
    static const QString domain = [] {
        const QString host = QSysInfo::machineHostName();
        return host.isEmpty() ? QStringLiteral("localhost") : host;
    }();
    return domain;
}

void EmailResender::startResender()
{
    connect(&m_timer, &QTimer::timeout, this, &EmailResender::onTimeout, Qt::UniqueConnection);
    connect(&m_sourceWatcher, &SourceWatcher::filesArrived, this, &EmailResender::onFilesArrived, Qt::UniqueConnection);
    m_timer.setSingleShot(true);
    m_timer.start(1000);
    followPickupSetting(false);
    m_notifier.ready();
}

void EmailResender::watchSignals(SignalWatcher* watcher)
{
    m_watcher = watcher;
    connect(watcher, &SignalWatcher::signalReceived, this, &EmailResender::onSignal);
}

void EmailResender::onSignal(int signalNumber)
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

void EmailResender::reload()
{
    m_notifier.reloading();
    reloadConfiguration();
    followPickupSetting(true);
    m_notifier.ready();
}

void EmailResender::stop()
{
    m_notifier.stopping();
    QCoreApplication::exit(m_exitCode);
}

void EmailResender::followPickupSetting(bool filesAreNew)
{
    const ResentConfig* config = ResentConfig::getInstance();
    if (config->isImmediatePickup() && !config->isOneShot())
        m_sourceWatcher.watch(config->sourcePath(), config->isRecursive(), filesAreNew);
    else
        m_sourceWatcher.stop();
}

void EmailResender::onFilesArrived()
{
    // Never a cycle inside a cycle: the one that runs sees to it at its end.
    if (m_inCycle) {
        m_arrivedInCycle = true;
        return;
    }
    // The timer stays the one way a cycle starts.
    m_timer.start(0);
}

bool EmailResender::cycleInterrupted(qsizetype filesLeft)
{
    // The cycle holds the event loop, and with it the watchdog's timer.
    m_notifier.keepAlive();
    if (m_watcher)
        m_watcher->readPending();
    if (!m_stopRequested && !m_reloadRequested)
        return false;
    traceOut(bundleText(m_stopRequested ? "StopRequested" : "ReloadRequested").arg(filesLeft));
    return true;
}

std::unique_ptr<SmtpConfig> EmailResender::sessionSettings()
{
    const ResentConfig* config = ResentConfig::getInstance();
    auto settings =
        std::make_unique<SmtpConfig>(config->smtpHost(), config->smtpPort(), config->smtpTransport(), nullptr);
    settings->setAuthenticationMode(config->smtpAuthentication());
    if (config->smtpUser())
        settings->setUser(*config->smtpUser());
    if (config->smtpPassword())
        settings->setPrefixedPassword(prefixedPassword(*config->smtpPassword()));
    const FullEmailAddress* sender = config->sender();
    settings->setSender(sender ? sender->fullEmail() : QString());
    if (config->dirOfCACerts())
        settings->setCADirCerts(*config->dirOfCACerts());
    if (config->fileOfCACert())
        settings->setCACertFile(*config->fileOfCACert());
    settings->setCertVerification(config->isCertVerified());
    settings->setVerboseMode(config->verboseMode());
    settings->setStallTimeout(config->smtpStallTimeout());
    if (config->smtpEhloName())
        settings->setEhloName(*config->smtpEhloName());
    return settings;
}

void EmailResender::openSmtpSession()
{
    m_config.reset();
    m_config = sessionSettings();
    // A server that answers keeps the watchdog quiet through a long
    // transfer; one that does not is given up on after the session's waits.
    m_config->setActivityHandler([this] { m_notifier.keepAlive(); });
    m_config->openSession();
    traceOut(bundleText("SmtpSessionOpened"));
}

void EmailResender::closeSmtpSession()
{
    // The configuration closes its session as it goes.
    m_config.reset();
    traceOut(bundleText("SmtpSessionClosed"));
}

void EmailResender::onTimeout()
{
    const QString prefix = QStringLiteral("void EmailResender::onTimeout() -> ");
    m_cycleClock.start();
    m_inCycle = true;
    m_filesKept = false;
    m_counts = CycleCounts();
    m_youngestWait = -1;
    m_arrivedInCycle = false;
    try {
        traceOut(QString());
        traceOut(QString(120, QLatin1Char('=')));
        if (m_config && m_config->curl())
            m_config->closeSession();
        openSmtpSession();
        if (!m_config) {
            traceErr(bundleText("NoSmtpConfig"));
            endCycle();
            return;
        }
        const QString title = bundleText("SmtpConf");
        traceOut(QString());
        traceOut(title);
        traceOut(QString(title.size(), QLatin1Char('-')));
        traceOut(QLatin1Char('\n') + m_config->toString());

        const ResentConfig* config = ResentConfig::getInstance();
        const FileHelper::Scan scan = FileHelper::scanFiles(QFile::encodeName(config->sourcePath()),
                                                            QByteArrayLiteral(".eml"), config->isRecursive());
        for (const FileHelper::ScanFailure& failure : scan.failures) {
            traceErr(bundleText("DirectoryUnreadable"), 2,
                     {FileHelper::displayPath(failure.path), qt_error_string(failure.error)});
        }
        traceOut(bundleText("NumberOfEmlFiles"), 1, {QString::number(scan.paths.size())});
        m_counts.found = scan.paths.size();
        RecipientsMap addressing = config->addressing();
        // The configured fields and the badge templates serve every message
        // of the cycle; the badges show the message's date in the system's
        // locale.
        MessageRewrite rewrite(addressing, messageIdDomain(), QLocale::system());
        for (qsizetype index = 0; index < scan.paths.size(); ++index) {
            if (cycleInterrupted(scan.paths.size() - index)) {
                m_counts.left = scan.paths.size() - index;
                break;
            }
            try {
                switch (resendFile(scan.paths.at(index), addressing, rewrite, prefix)) {
                case FileOutcome::Sent:
                    ++m_counts.sent;
                    break;
                case FileOutcome::Failed:
                    ++m_counts.failed;
                    break;
                case FileOutcome::Skipped:
                    ++m_counts.skipped;
                    break;
                }
            } catch (SmtpFailure& e) {
                // The others would fail the same way: they wait for the next pass.
                ++m_counts.failed;
                m_counts.left = scan.paths.size() - index - 1;
                traceErr(bundleText("SessionFailed").arg(e.reason(), QString::number(scan.paths.size() - index)));
                break;
            }
        }
        closeSmtpSession();
    } catch (Exception& e) {
        closeSmtpSession();
        traceErr(e.detail());
    } catch (...) {
        closeSmtpSession();
        traceErr(bundleText("UndeterminedError"));
    }
    endCycle();
}

void EmailResender::endCycle()
{
    m_inCycle = false;
    const QString summary = cycleSummary();
    traceOut(summary);
    m_notifier.status(summary);
    const ResentConfig* config = ResentConfig::getInstance();
    // A single pass tells whether every message it tried was accepted.
    m_exitCode = config->isOneShot() && m_filesKept ? 4 : 0;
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

QString EmailResender::cycleSummary() const
{
    const double seconds = double(m_cycleClock.elapsed()) / 1000.0;
    return bundleText("CycleSummary")
        .arg(QString::number(m_counts.found), QString::number(m_counts.sent), QString::number(m_counts.failed),
             QString::number(m_counts.skipped), QString::number(m_counts.left),
             ResentConfig::getInstance()->locale().toString(seconds, 'f', 1));
}

EmailResender::FileOutcome EmailResender::resendFile(const QByteArray& path, RecipientsMap& addressing,
                                                     MessageRewrite& rewrite, const QString& tracePrefix)
{
    const ResentConfig* config = ResentConfig::getInstance();
    // Locked from here until the file is deleted or has failed: no other
    // instance sends it meanwhile.
    FileClaim claim(path);
    try {
        // Held by another instance, or already sent and deleted.
        if (claim.claim() != FileClaim::State::Claimed)
            return FileOutcome::Skipped;
        // Its producer may still be writing it: left for a later cycle.
        if (config->minFileAge() > 0) {
            const qint64 wait = config->minFileAge() - claim.secondsSinceModified();
            if (wait > 0) {
                m_youngestWait = m_youngestWait < 0 ? wait : qMin(m_youngestWait, wait);
                return FileOutcome::Skipped;
            }
        }
        QByteArray bytes;
        if (!claim.read(bytes))
            return FileOutcome::Skipped;
        resend(*m_config, bytes, addressing, rewrite, claim.displayPath());
    } catch (Exception& e) {
        m_filesKept = true;
        traceErr(tracePrefix + bundleText("FileFailure").arg(claim.displayPath(), e.detail()));
        const auto* failure = dynamic_cast<const SmtpFailure*>(&e);
        if (failure && failure->endsSession())
            throw;
        // RFC 5321 section 4.2.1: the same message would only be refused again.
        if (failure && failure->isPermanent())
            setAside(claim, *failure, addressing, tracePrefix);
        return FileOutcome::Failed;
    }
    if (config->deletAfterSending()) {
        try {
            // Written to while it was sent: what went out was not all of it.
            if (claim.remove() == FileClaim::Removal::Changed)
                traceErr(bundleText("FileChangedWhileSent"), 1, {claim.displayPath()});
        } catch (Exception& e) {
            traceErr(tracePrefix + bundleText("FileFailure").arg(claim.displayPath(), e.detail()));
        }
    }
    return FileOutcome::Sent;
}

// Moves a message refused for good to the configured directory, with a note
// of the refusal and the envelope, so that it is not tried again.
void EmailResender::setAside(FileClaim& claim, const SmtpFailure& refusal, RecipientsMap& addressing,
                             const QString& tracePrefix)
{
    const QString* dir = ResentConfig::getInstance()->failedDir();
    if (!dir)
        return;
    QString note = QStringLiteral("File: ") + claim.displayPath() + QStringLiteral("\nDate: ")
        + QDateTime::currentDateTime().toString(Qt::RFC2822Date) + QLatin1Char('\n');
    for (const QString& line : refusal.replyText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        note += QStringLiteral("Reply: %1 %2\n").arg(refusal.replyCode()).arg(line.trimmed());
    if (const FullEmailAddress* sender = ResentConfig::getInstance()->sender())
        note += QStringLiteral("Mail-From: <%1>\n").arg(sender->email());
    for (const QString& recipient : EmailHelper::recipientsOnlyToList(addressing))
        note += QStringLiteral("Rcpt-To: <%1>\n").arg(recipient);
    try {
        if (claim.moveTo(QFile::encodeName(*dir), note.toUtf8()) == FileClaim::Removal::Done)
            traceErr(bundleText("MessageSetAside"), 2, {claim.displayPath(), FileHelper::displayPath(claim.movedTo())});
    } catch (Exception& e) {
        traceErr(tracePrefix + bundleText("FileFailure").arg(claim.displayPath(), e.detail()));
    }
}

void EmailResender::resend(SmtpConfig& config, QByteArray& raw, RecipientsMap& addressing, MessageRewrite& rewrite,
                           const QString& displayPath)
{
    const QString prefix =
        QStringLiteral("void EmailResender::resend(GMimeMessage*, const SmtpConfig&, RecipientsMap&) -> ");
    if (EmailHelper::recipientsOnlyToList(addressing).isEmpty())
        throw Exception(prefix + bundleText("NoRecipient"));

    const MessageRewrite::Result message = rewrite.rewrite(raw);
    for (const MessageNotice& notice : message.notices)
        traceErr(bundleText("FileNotice").arg(displayPath, notice.text));
    traceOut(bundleText("ModifiedPartsCount"), 1, {QString::number(message.modifiedParts)});
    traceOut(bundleText("EmailSubject"), 1, {message.subject});
    if (!message.refusal.isEmpty())
        throw Exception(message.refusal);
    EmailHelper::sendSmtp(config, QByteArray::fromRawData(message.bytes.data(), message.bytes.size()), addressing);
}

void EmailResender::traceOut(const QString& text, int count, const QList<QString>& args)
{
    FileHelper::out() << traceLine(text, count, args);
}

void EmailResender::traceErr(const QString& text, int count, const QList<QString>& args)
{
    FileHelper::err() << traceLine(text, count, args);
}

// One insertion, so that the line goes out in one write.
QString EmailResender::traceLine(const QString& text, int count, const QList<QString>& args)
{
    return QLatin1Char('[') + traceTimestamp() + QLatin1String("] ") + filled(text, count, args) + QLatin1Char('\n');
}

// Formatted once a second: local time and its zone cost a look at the
// system's time zone each time.
const QString& EmailResender::traceTimestamp()
{
    const qint64 second = QDateTime::currentSecsSinceEpoch();
    const QLocale& locale = ResentConfig::getInstance()->locale();
    if (second != m_traceSecond || locale != m_traceLocale) {
        m_traceStamp = TimestampHelper::timestampShortLong(QDateTime::fromSecsSinceEpoch(second), locale);
        m_traceSecond = second;
        m_traceLocale = locale;
    }
    return m_traceStamp;
}
