#pragma once

#include "ServiceNotifier.h"
#include "SourceWatcher.h"

#include <RecipientsMap.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class FileClaim;
class MessageRewrite;
class SignalWatcher;
class SmtpConfig;
class SmtpFailure;

// The resend engine. On a single-shot timer, each cycle opens one SMTP
// session, re-sends every .eml file of the source directory over it, closes
// it, and re-arms the timer (or ends the event loop in single-pass mode).
// Each file is claimed (FileClaim) before it is read, so that instances can
// share the directory. A failure of one file is reported and the file is
// tried again next cycle (a message refused for good is moved aside when a
// directory is configured for it); a failure of the session ends the cycle's
// sending at once. Each cycle ends with a summary line, which is also the
// service's status for the service manager (ServiceNotifier); with immediate
// pickup, a file that appears in the source directory starts a cycle soon
// (SourceWatcher), the timer staying as the safety net.
class EmailResender : public QObject
{
    Q_OBJECT

public:
    // Puts the configured SMTP settings through the session's checks once;
    // throws Exception when they are refused.
    explicit EmailResender(QObject* parent = nullptr);
    ~EmailResender() override;

    // Runs the first cycle one second from now, then tells the service
    // manager that the service is ready.
    void startResender();

    // Acts on the signals of watcher: SIGHUP reloads the configuration,
    // SIGINT and SIGTERM end the event loop. During a cycle, signals are read
    // between two messages: the message in flight is finished, then the
    // cycle ends there (its session closed), and the reload or the stop
    // follows. A cycle borrows the configuration's address lists: a reload
    // never happens inside one.
    void watchSignals(SignalWatcher* watcher);

    // The session settings of a cycle, from the configuration as it is now;
    // throws Exception when they are refused.
    static std::unique_ptr<SmtpConfig> sessionSettings();

    // Builds the cycle's session configuration from the current settings and
    // opens its session.
    void openSmtpSession();
    // Closes and releases the session configuration, if any.
    void closeSmtpSession();

    // What became of one listed file in a cycle.
    enum class FileOutcome {
        Sent,
        Failed,  // kept for the next cycle, or moved aside when refused for good
        Skipped, // held by another instance, gone, still being written, or too young
    };

    // Re-sends the message of a file's bytes over the open session of
    // config, releasing raw on the way; throws Exception. The rewrite's
    // notices are traced with displayPath, the file's.
    void resend(SmtpConfig& config, QByteArray& raw, RecipientsMap& addressing, MessageRewrite& rewrite,
                const QString& displayPath);

    // A timestamped line on standard output or standard error; "%1" to
    // "%<count>" of text are replaced by the elements of args.
    void traceOut(const QString& text, int count = 0, const QList<QString>& args = {});
    void traceErr(const QString& text, int count = 0, const QList<QString>& args = {});

    // The domain of the Resent-Message-ID of every re-sent message: this host.
    static QString messageIdDomain();

public Q_SLOTS:
    void onTimeout();

private:
    // Claims and re-sends the file at path (the file system's bytes), and
    // deletes it when so configured, or reports why it stays. Rethrows the
    // SmtpFailure that ends the session.
    FileOutcome resendFile(const QByteArray& path, RecipientsMap& addressing, MessageRewrite& rewrite,
                           const QString& tracePrefix);
    void setAside(FileClaim& claim, const SmtpFailure& refusal, RecipientsMap& addressing, const QString& tracePrefix);
    void onSignal(int signalNumber);
    // Reads the signals that came during the last message; true, after a
    // line that says how many files are left, when one of them ends the cycle.
    bool cycleInterrupted(qsizetype filesLeft);
    // Reloads the configuration, telling the service manager, and follows
    // its immediate pickup setting.
    void reload();
    // Ends the event loop with the exit code, telling the service manager.
    void stop();
    // Watches the source directory when immediate pickup is on; after a
    // reload that starts the watch, the files waiting start a cycle too.
    void followPickupSetting(bool filesAreNew);
    void onFilesArrived();
    QString cycleSummary() const;
    void endCycle();
    QString traceLine(const QString& text, int count, const QList<QString>& args);
    const QString& traceTimestamp();

    // What became of the files of the current, or last, cycle.
    struct CycleCounts {
        qsizetype found = 0;
        qsizetype sent = 0;
        qsizetype failed = 0;
        qsizetype skipped = 0;
        qsizetype left = 0; // not tried: sending stopped early
    };

    std::unique_ptr<SmtpConfig> m_config;
    QTimer m_timer;
    ServiceNotifier m_notifier;
    SourceWatcher m_sourceWatcher;
    CycleCounts m_counts;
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
    // A file of this cycle stays because its message was not accepted.
    bool m_filesKept = false;
    // What the event loop ends with, also when a signal ends it later.
    int m_exitCode = 0;
    // The timestamp of the trace lines of the current second.
    qint64 m_traceSecond = -1;
    QLocale m_traceLocale;
    QString m_traceStamp;
};
