/*
 * Holds the SMTP session settings in implicitly shared data, checks the values that setters
 * validate, and reports the settings as text. Each getter reads the shared data. Each non-const
 * setter goes through QSharedDataPointer, which detaches first, so copies already handed to
 * sessions keep their values. The checked setters call the static SmtpSettingsData checks before
 * storing, so a refused value throws and leaves the previous one in place. logsIn combines the
 * mechanism, user, password and a caller-supplied token flag. toString builds the labelled report
 * of the settings.
 */
#include "SmtpSettings.h"

#include "EhloName_p.h"
#include "SmtpConfig.h"
#include "SmtpSettings_p.h"
#include "TarnlinkUtil_p.h"

#include <Text.h>

#include <QFileInfo>
#include <QMetaEnum>
#include <QTextStream>

using TarnlinkUtil::bundleText;
using TarnlinkUtil::fail;

namespace {

// Looks the enumerator up through Qt's meta-object data, so Enum must be registered with Q_ENUM or
// Q_ENUM_NS; the report then shows the declared key name, such as "clear".
template <typename Enum>
QString keyName(Enum value)
{
    return QString::fromLatin1(QMetaEnum::fromType<Enum>().valueToKey(value));
}

// Makes every value a setter stores present: a null text becomes an empty one, so
// setUser(QString()) still counts as a given, empty account name in logsIn.
std::optional<QString> present(const QString& text)
{
    return text.isNull() ? QString(QLatin1String("")) : text;
}

} // namespace

void SmtpSettingsData::checkCADir(const QString& prefix, const QString& directory)
{
    const QFileInfo info(directory);
    // A path fails if any one of existence, being a directory or readability is missing; a
    // readable regular file is refused here.
    if (!info.exists() || !info.isDir() || !info.isReadable())
        fail(prefix, bundleText("UnreachableDir").arg(directory));
}

void SmtpSettingsData::checkCAFile(const QString& prefix, const QString& file)
{
    const QFileInfo info(file);
    if (!info.exists() || !info.isFile() || !info.isReadable())
        fail(prefix, bundleText("UnreachableFile").arg(file));
}

void SmtpSettingsData::checkSender(const QString& prefix, const FullEmailAddress& address)
{
    // The address is shown in the failure text without RFC 2047 encoding.
    if (!address.isFullEmailValid())
        fail(prefix, bundleText("IllegalEmail").arg(address.toString(rfc2047None)));
}

void SmtpSettingsData::checkEhloName(const QString& prefix, const QString& name)
{
    // An empty name passes unchecked because it selects the default EHLO name.
    if (!name.isEmpty() && !EhloName::isValid(name))
        fail(prefix, bundleText("IllegalEhloName").arg(name));
}

SmtpSettings::SmtpSettings(const QString& host, quint16 port, EmailTransport::Transport transport)
    : d(new SmtpSettingsData)
{
    d->host = host;
    d->port = port;
    d->transport = transport;
}

SmtpSettings::SmtpSettings(const SmtpSettings& other) = default;
SmtpSettings::SmtpSettings(SmtpSettings&& other) noexcept = default;
SmtpSettings& SmtpSettings::operator=(const SmtpSettings& other) = default;
SmtpSettings& SmtpSettings::operator=(SmtpSettings&& other) noexcept = default;
SmtpSettings::~SmtpSettings() = default;

QString SmtpSettings::host() const
{
    return d->host;
}

quint16 SmtpSettings::port() const
{
    return d->port;
}

EmailTransport::Transport SmtpSettings::transport() const
{
    return d->transport;
}

EmailAuthMode::AuthMode SmtpSettings::authenticationMode() const
{
    return d->authMode;
}

QString SmtpSettings::user() const
{
    return d->user.value_or(QString());
}

QString SmtpSettings::password() const
{
    return d->password.value_or(QString());
}

bool SmtpSettings::isCertVerified() const
{
    return d->certVerified;
}

QString SmtpSettings::caDirCerts() const
{
    return d->caDirCerts.value_or(QString());
}

QString SmtpSettings::caCertFile() const
{
    return d->caCertFile.value_or(QString());
}

FullEmailAddress SmtpSettings::sender() const
{
    return d->sender;
}

::verboseMode SmtpSettings::verboseMode() const
{
    return d->verboseMode;
}

int SmtpSettings::stallTimeout() const
{
    return d->stallTimeout;
}

int SmtpSettings::finalReplyTimeout() const
{
    return d->finalReplyTimeout;
}

QString SmtpSettings::ehloName() const
{
    return d->ehloName;
}

void SmtpSettings::setHost(const QString& host)
{
    d->host = host;
}

void SmtpSettings::setPort(quint16 port)
{
    d->port = port;
}

void SmtpSettings::setTransport(EmailTransport::Transport transport)
{
    d->transport = transport;
}

void SmtpSettings::setAuthenticationMode(EmailAuthMode::AuthMode mode)
{
    d->authMode = mode;
}

void SmtpSettings::setUser(const QString& user)
{
    d->user = present(user);
}

void SmtpSettings::setPassword(const QString& password)
{
    d->password = present(password);
}

void SmtpSettings::setCertVerification(bool verified)
{
    d->certVerified = verified;
}

void SmtpSettings::setCADirCerts(const QString& directory)
{
    // The check runs before the assignment, so a bad directory throws and caDirCerts keeps its
    // earlier value.
    SmtpSettingsData::checkCADir(
        QStringLiteral("void SmtpSettings::setCADirCerts(const QString&=%1) -> ").arg(directory), directory);
    d->caDirCerts = directory;
}

void SmtpSettings::setCACertFile(const QString& file)
{
    SmtpSettingsData::checkCAFile(QStringLiteral("void SmtpSettings::setCACertFile(const QString&=%1) -> ").arg(file),
                                  file);
    d->caCertFile = file;
}

void SmtpSettings::setSender(const FullEmailAddress& address)
{
    SmtpSettingsData::checkSender(QStringLiteral("void SmtpSettings::setSender(const FullEmailAddress&) -> "), address);
    d->sender = address;
}

void SmtpSettings::setVerboseMode(::verboseMode mode)
{
    d->verboseMode = mode;
}

void SmtpSettings::setStallTimeout(int seconds)
{
    d->stallTimeout = seconds;
}

void SmtpSettings::setFinalReplyTimeout(int seconds)
{
    d->finalReplyTimeout = seconds;
}

void SmtpSettings::setEhloName(const QString& name)
{
    SmtpSettingsData::checkEhloName(QStringLiteral("void SmtpSettings::setEhloName(const QString&=%1) -> ").arg(name),
                                    name);
    d->ehloName = name;
}

bool SmtpSettings::logsIn(bool hasBearerToken) const
{
    // A missing mechanism or an absent user rules out login whatever the credentials. An empty
    // user set through setUser is present and passes this test.
    if (d->authMode == EmailAuthMode::none || !d->user)
        return false;
    // Examples: xoauth2 with a user and hasBearerToken true gives true even without a password.
    // plain with a user but no password gives false.
    return usesBearerToken(d->authMode) ? hasBearerToken : d->password.has_value();
}

bool SmtpSettings::usesBearerToken(EmailAuthMode::AuthMode mode)
{
    return mode == EmailAuthMode::xoauth2 || mode == EmailAuthMode::oauthbearer;
}

void SmtpSettings::checkHostResolves(const QString& host)
{
    // The texts of the setter that once made this check.
    const QString prefix = QStringLiteral("void SmtpConfig::setHost(const QString&=%1 -> ").arg(host);
    // An empty result from SmtpConfig::resolvHost counts as no address. A failure inside the
    // lookup itself comes from resolvHost.
    if (SmtpConfig::resolvHost(host).isEmpty())
        fail(prefix, bundleText("UnresolvableHost").arg(host));
}

QString SmtpSettings::toString(const void* handle) const
{
    const QString none = bundleText("None");
    QString report;
    QTextStream stream(&report, QIODevice::ReadWrite);
    // Writes one report line: the bundle text for key as a dot-filled label, then a space and the
    // value.
    auto line = [&stream](const char* key, const QString& value) {
        stream << Text::justifyLabel(bundleText(key), 60, true, QLatin1Char('.')) << ' ' << value << Qt::endl;
    };

    line("SmtpEndPoint", QStringLiteral("[%1:%2]").arg(d->host).arg(d->port));
    line("SmtpTransport", keyName(d->transport));
    // Shows the None text instead of the enumerator key when no mechanism is set.
    line("SmtpAuth", d->authMode == EmailAuthMode::none ? none : keyName(d->authMode));
    line("SmtpUser", d->user.value_or(none));
    // Whether a password is set, never any form of it.
    line("SmtpPassword", d->password ? bundleText("Yes") : none);
    // An unset or invalid sender is reported as None rather than as a partial address.
    line("SmtpSender", d->sender.isFullEmailValid() ? d->sender.fullEmail() : none);
    line("VerifCert", d->certVerified ? bundleText("Yes") : bundleText("No"));
    line("CADirCerts", d->caDirCerts.value_or(none));
    line("CAFileCert", d->caCertFile.value_or(none));
    QString verbose;
    switch (d->verboseMode) {
    case DialogOnly:
        verbose = bundleText("DialogOnly");
        break;
    case FullVerbose:
        verbose = bundleText("FullVerbose");
        break;
    // Every verbose mode other than DialogOnly and FullVerbose is reported as VerboseNone.
    default:
        verbose = bundleText("VerboseNone");
        break;
    }
    line("VerboseMode", verbose);
    // A null handle, which is the default argument when no session is open, prints the Null text
    // in upper case.
    line("CurlDescriptor", handle ? Text::pointerToString(handle) : bundleText("Null").toUpper());
    return report;
}
