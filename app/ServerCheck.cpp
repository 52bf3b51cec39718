/*
 * Runs the --check command: resolves the host, gets an OAuth token when the configuration uses
 * OAuth, runs one SmtpServerCheck over the session settings and the envelope's recipients, then
 * prints a report on standard output and the verdict through the trace. The helpers in the
 * anonymous namespace format the report lines. obtainToken keeps an OAuth failure as text instead
 * of throwing, so the OAuth section can still be printed before the exit. Exit codes are 1 when
 * the host does not resolve, 3 when the check throws, the token failed or the server is unusable,
 * and 0 otherwise.
 */
#include "ServerCheck.h"

#include "BundleText.h"
#include "NoticeTimestamp.h"
#include "ResentConfig.h"
#include "Trace.h"

#include <Exception.h>
#include <FileHelper.h>
#include <OAuthFailure.h>
#include <OAuthToken.h>
#include <OAuthTokenSource.h>
#include <SmtpServerCheck.h>
#include <SmtpSettings.h>
#include <Text.h>

#include <QMetaEnum>

#include <memory>

namespace {

void line(const char* key, const QString& value)
{
    // The label is padded with dots to 60 columns and followed by one space, so values start at
    // column 61; continuation lines of replies use 61 spaces to line up under them.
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
    // Whole days, rounded down by integer division: 129600 seconds (1.5 days) shows as 1, and
    // anything under 86400 shows as 0 days rather than expired.
    return bundleText("CheckCertDaysLeft").arg(date, QString::number(seconds / 86400));
}

// The access token of a session that logs in with OAuth, got as a cycle
// gets it; the failure, naming the endpoint or the command, when none came.
struct OAuthLoginCheck {
    std::shared_ptr<OAuthTokenSource> source;
    OAuthToken token;
    QString failure;
};

OAuthLoginCheck obtainToken(const ResentConfig& config)
{
    OAuthLoginCheck oauth;
    oauth.source = config.makeOAuthTokenSource();
    if (!oauth.source)
        return oauth;
    try {
        // An OAuthFailure is kept as text so checkServer can still print the OAuth section; any
        // other exception propagates.
        oauth.token = oauth.source->token();
    } catch (OAuthFailure& e) {
        oauth.failure = e.reason();
    }
    return oauth;
}

// The mechanism, the grant, where the tokens come from and how long the one
// obtained lasts; never the token nor a secret.
void printOAuth(const OAuthLoginCheck& oauth, const SmtpSettings& settings)
{
    if (!oauth.source)
        return;
    line("CheckOAuthMechanism",
         QString::fromLatin1(QMetaEnum::fromType<EmailAuthMode::AuthMode>().valueToKey(settings.authenticationMode()))
             .toUpper());
    line("OAuthGrant", ResentConfig::oauthGrantName(*oauth.source));
    line(oauth.source->grant() == OAuthTokenSource::Command ? "OAuthCommandProgram" : "OAuthEndpointHost",
         ResentConfig::oauthOrigin(*oauth.source));
    QString token = bundleText("None");
    if (!oauth.token.isNull()) {
        // Minutes are rounded to nearest: 90 seconds left gives 1.5, shown as 2.
        token = oauth.token.hasLifetime()
            ? bundleText("CheckOAuthTokenValid").arg(qRound(double(oauth.token.secondsLeft()) / 60))
            : bundleText("CheckOAuthTokenNoLifetime");
    }
    line("CheckOAuthToken", token);
}

} // namespace

int checkServer(const ResentConfig& config, Trace& trace)
{
    try {
        // Checked before any token or connection, and answered with 1, the code for a
        // configuration that cannot make a session.
        SmtpSettings::checkHostResolves(config.smtpHost());
    } catch (Exception& e) {
        trace.errLine(bundleText("ConfigFileLoadingFailure").arg(noticeTimestamp(), e.detail()));
        return 1;
    }

    const SmtpSettings& settings = config.smtpSettings();
    const OAuthLoginCheck oauth = obtainToken(config);
    SmtpServerCheck check;
    try {
        // The envelope of every message of a cycle.
        if (oauth.failure.isEmpty()) {
            // No OAuth source means an empty token, so the session logs in, if at all, without
            // one.
            const QString token = oauth.source ? oauth.token.accessToken() : QString();
            // Skipped when the token failed, leaving check default-built; it is only read after
            // the failure branch below has returned.
            check = SmtpServerCheck::run(settings, token, config.envelope().recipients);
        }
    } catch (Exception& e) {
        trace.errLine(bundleText("CheckUnusable").arg(noticeTimestamp(), e.detail()));
        // Returns before the title, so nothing is printed on standard output for this case.
        return 3;
    }

    const QString title = bundleText("CheckTitle");
    // The underline is as long as the title.
    FileHelper::out() << title << Qt::endl << QString(title.size(), QLatin1Char('-')) << Qt::endl;
    printOAuth(oauth, settings);
    // Handled after printOAuth so the mechanism, grant and origin still appear, with the token
    // shown as None.
    if (!oauth.failure.isEmpty()) {
        // Without a token there is no login to try.
        FileHelper::out() << Qt::endl;
        trace.errLine(bundleText("CheckUnusable").arg(noticeTimestamp(), oauth.failure));
        return 3;
    }
    line("CheckGreeting", orNone(check.greeting()));
    line("CheckEhloName", orNone(check.ehloName()));
    line("CheckCapabilities", orNone(check.capabilities().join(QStringLiteral(", "))));
    line("CheckTls",
         check.tlsVersion().isEmpty() ? bundleText("None")
                                      : QStringLiteral("%1, %2").arg(check.tlsVersion(), check.tlsCipher()));
    // Certificate lines appear only when TLS was negotiated.
    if (!check.tlsVersion().isEmpty()) {
        line("CheckCertSubject", orNone(check.certificateSubject()));
        line("CheckCertIssuer", orNone(check.certificateIssuer()));
        line("CheckCertExpiry",
             check.certificateExpiry().isValid() ? expiry(check.certificateExpiry()) : bundleText("None"));
        QString checked = bundleText("Yes");
        // With verification on, "Yes" alone; with it off, the problem the check found, if any, is
        // appended in parentheses.
        if (!settings.isCertVerified()) {
            checked = bundleText("CheckCertOff");
            if (!check.certificateProblem().isEmpty())
                checked += QStringLiteral(" (%1)").arg(check.certificateProblem());
        }
        line("CheckCertChecked", checked);
    }
    line("CheckLogin",
         check.loginMechanism().isEmpty() ? bundleText("None")
                                          : bundleText("CheckLoginAs").arg(check.loginMechanism(), settings.user()));
    // Each command as sent, each reply as it came, a line of it a line.
    for (const SmtpServerCheck::Exchange& exchange : check.transaction()) {
        // An empty reply becomes a single None line, so reply.first() below always has an element.
        const QStringList reply = exchange.reply.isEmpty() ? QStringList{bundleText("None")} : exchange.reply;
        FileHelper::out() << Text::justifyLabel(exchange.command, 60, true, QLatin1Char('.')) << ' ' << reply.first()
                          << Qt::endl;
        for (qsizetype index = 1; index < reply.size(); ++index)
            FileHelper::out() << QString(61, QLatin1Char(' ')) << reply.at(index) << Qt::endl;
    }
    FileHelper::out() << Qt::endl;

    // isUsable alone decides between 3 and 0, after the whole report has been printed.
    if (!check.isUsable()) {
        trace.errLine(bundleText("CheckUnusable").arg(noticeTimestamp(), check.failure()));
        return 3;
    }
    FileHelper::out() << bundleText("CheckUsable").arg(noticeTimestamp()) << Qt::endl;
    return 0;
}
