#include "ServerCheck.h"

#include "BundleText.h"
#include "NoticeTimestamp.h"
#include "ResentConfig.h"
#include "SessionSettings.h"
#include "Trace.h"

#include <EmailHelper.h>
#include <Exception.h>
#include <FileHelper.h>
#include <SmtpConfig.h>
#include <SmtpServerCheck.h>
#include <Text.h>

#include <memory>

namespace {

void line(const char* key, const QString& value)
{
    FileHelper::out() << Text::justifyLabel(bundleText(key), 60, true, QLatin1Char('.')) << ' ' << value << Qt::endl;
}

QString orNone(const QString& value)
{
    return value.isEmpty() ? bundleText("None") : value;
}

QString expiry(const QDateTime& notAfter)
{
    const QString date = notAfter.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
    const qint64 seconds = QDateTime::currentDateTimeUtc().secsTo(notAfter);
    if (seconds < 0)
        return bundleText("CheckCertExpired").arg(date);
    return bundleText("CheckCertDaysLeft").arg(date, QString::number(seconds / 86400));
}

} // namespace

int checkServer(const ResentConfig& config, Trace& trace)
{
    std::unique_ptr<SmtpConfig> settings;
    try {
        settings = sessionSettings(config);
    } catch (Exception& e) {
        trace.errLine(bundleText("ConfigFileLoadingFailure").arg(noticeTimestamp(), e.detail()));
        return 1;
    }

    SmtpServerCheck check;
    try {
        // The envelope of every message of a cycle.
        check = SmtpServerCheck::run(*settings, EmailHelper::recipientsOnlyToList(config.addressing()));
    } catch (Exception& e) {
        trace.errLine(bundleText("CheckUnusable").arg(noticeTimestamp(), e.detail()));
        return 3;
    }

    const QString title = bundleText("CheckTitle");
    FileHelper::out() << title << Qt::endl << QString(title.size(), QLatin1Char('-')) << Qt::endl;
    line("CheckGreeting", orNone(check.greeting()));
    line("CheckEhloName", orNone(check.ehloName()));
    line("CheckCapabilities", orNone(check.capabilities().join(QStringLiteral(", "))));
    line("CheckTls",
         check.tlsVersion().isEmpty() ? bundleText("None")
                                      : QStringLiteral("%1, %2").arg(check.tlsVersion(), check.tlsCipher()));
    if (!check.tlsVersion().isEmpty()) {
        line("CheckCertSubject", orNone(check.certificateSubject()));
        line("CheckCertIssuer", orNone(check.certificateIssuer()));
        line("CheckCertExpiry",
             check.certificateExpiry().isValid() ? expiry(check.certificateExpiry()) : bundleText("None"));
        QString checked = bundleText("Yes");
        if (!settings->isCertVerified()) {
            checked = bundleText("CheckCertOff");
            if (!check.certificateProblem().isEmpty())
                checked += QStringLiteral(" (%1)").arg(check.certificateProblem());
        }
        line("CheckCertChecked", checked);
    }
    line("CheckLogin",
         check.loginMechanism().isEmpty() ? bundleText("None")
                                          : bundleText("CheckLoginAs").arg(check.loginMechanism(), settings->user()));
    // Each command as sent, each reply as it came, a line of it a line.
    for (const SmtpServerCheck::Exchange& exchange : check.transaction()) {
        const QStringList reply = exchange.reply.isEmpty() ? QStringList{bundleText("None")} : exchange.reply;
        FileHelper::out() << Text::justifyLabel(exchange.command, 60, true, QLatin1Char('.')) << ' ' << reply.first()
                          << Qt::endl;
        for (qsizetype index = 1; index < reply.size(); ++index)
            FileHelper::out() << QString(61, QLatin1Char(' ')) << reply.at(index) << Qt::endl;
    }
    FileHelper::out() << Qt::endl;

    if (!check.isUsable()) {
        trace.errLine(bundleText("CheckUnusable").arg(noticeTimestamp(), check.failure()));
        return 3;
    }
    FileHelper::out() << bundleText("CheckUsable").arg(noticeTimestamp()) << Qt::endl;
    return 0;
}
