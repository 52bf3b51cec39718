#pragma once

#include <RecipientsMap.h>

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <gmime/gmime.h>

#include <memory>

class FileClaim;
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
// sending at once.
class EmailResender : public QObject
{
    Q_OBJECT

public:
    // Puts the configured SMTP settings through the session's checks once;
    // throws Exception when they are refused.
    explicit EmailResender(QObject* parent = nullptr);
    ~EmailResender() override;

    // Runs the first cycle one second from now.
    void startResender();

    // Acts on the signals of watcher: SIGHUP reloads the configuration,
    // SIGINT and SIGTERM end the event loop. During a cycle, signals are read
    // between two messages: the message in flight is finished, then the
    // cycle ends there (its session closed), and the reload or the stop
    // follows. A cycle borrows the configuration's address lists: a reload
    // never happens inside one.
    void watchSignals(SignalWatcher* watcher);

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
    // config, releasing raw on the way; throws Exception.
    void resend(SmtpConfig& config, QByteArray& raw, RecipientsMap& addressing, const QString& domain);
    // Parses raw and rewrites it into the message to re-send, owned by the
    // caller; throws Exception.
    GMimeMessage* updateMessageToResend(QByteArray& raw, RecipientsMap& addressing, const QString& domain);

    // The badges showing a message's initial addressing and date.
    QString buildTextBadge(const RecipientsMap& addressing, const QDateTime& sentAt);
    QString buildHtmlBadge(const RecipientsMap& addressing, const QDateTime& sentAt);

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
    FileOutcome resendFile(const QByteArray& path, RecipientsMap& addressing, const QString& tracePrefix);
    void setAside(FileClaim& claim, const SmtpFailure& refusal, RecipientsMap& addressing, const QString& tracePrefix);
    void onSignal(int signalNumber);
    // Reads the signals that came during the last message; true, after a
    // line that says how many files are left, when one of them ends the cycle.
    bool cycleInterrupted(qsizetype filesLeft);
    QString buildBadge(const QString& templateName, const RecipientsMap& addressing, const QDateTime& sentAt,
                       int indent, bool html, const QString& style);
    void endCycle();

    std::unique_ptr<SmtpConfig> m_config;
    QTimer m_timer;
    SignalWatcher* m_watcher = nullptr;
    bool m_inCycle = false;
    bool m_stopRequested = false;
    bool m_reloadRequested = false;
    // A file of this cycle stays because its message was not accepted.
    bool m_filesKept = false;
    // What the event loop ends with, also when a signal ends it later.
    int m_exitCode = 0;
};
