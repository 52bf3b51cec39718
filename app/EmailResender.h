#pragma once

#include <RecipientsMap.h>

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <gmime/gmime.h>

#include <memory>

class SmtpConfig;

// The resend engine. On a single-shot timer, each cycle opens one SMTP
// session, re-sends every .eml file of the source directory over it, closes
// it, and re-arms the timer (or ends the event loop in single-pass mode).
// A failure of one file is reported and the file is tried again next cycle.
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

    // Builds the cycle's session configuration from the current settings and
    // opens its session.
    void openSmtpSession();
    // Closes and releases the session configuration, if any.
    void closeSmtpSession();

    // Re-sends one file over the open session of config; throws Exception.
    void resend(SmtpConfig& config, const QString& path, RecipientsMap& addressing, const QString& domain);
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
    void resendFile(const QString& path, RecipientsMap& addressing, const QString& tracePrefix);
    QString buildBadge(const QString& templateName, const RecipientsMap& addressing, const QDateTime& sentAt,
                       int indent, bool html, const QString& style);
    void endCycle();

    std::unique_ptr<SmtpConfig> m_config;
    QTimer m_timer;
};
