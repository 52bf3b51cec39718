/*
 * Keeps one server's configuration in a private SmtpConfigPrivate: the SmtpSettings, the locale,
 * the bearer token and the activity and stop handlers, beside the SmtpSession they feed. Getters
 * read the settings or the session. Each setter builds a prefix naming itself and its argument,
 * and refuses through ensureClosed while the session is open. It then checks the value where a
 * check exists and only then stores it, so a refused value changes nothing. openSession() hands
 * the handlers to the session and opens it with the settings and token, perform() runs transfers
 * on it, and closeSession() and the destructor release it.
 */
#include "SmtpConfig.h"

#include "EhloName_p.h"
#include "SmtpConfig_p.h"
#include "SmtpSession_p.h"
#include "SmtpSettings_p.h"
#include "TarnlinkUtil_p.h"

#include <InternalKeys.h>

#include <QHostInfo>
#include <QMetaEnum>

using TarnlinkUtil::bundleText;
using TarnlinkUtil::fail;

namespace {

// Gives the enumerator's key for prefixes instead of its number; a value with no key gives an
// empty name.
template <typename Enum>
QString keyName(Enum value)
{
    return QString::fromLatin1(QMetaEnum::fromType<Enum>().valueToKey(value));
}

// A present text is never null, so that the accessors tell it from an
// absent one.
QString present(const QString& text)
{
    // A null token becomes an empty, non-null one, so setBearerToken(QString()) still counts as
    // set.
    return text.isNull() ? QString(QLatin1String("")) : text;
}

} // namespace

SmtpConfig::SmtpConfig(QString host, quint16 port, EmailTransport::Transport transport, QObject* parent)
    : SmtpConfig(QLocale::system(), std::move(host), port, transport, parent)
{
}

SmtpConfig::SmtpConfig(QLocale locale, QString host, quint16 port, EmailTransport::Transport transport, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<SmtpConfigPrivate>())
{
    d->locale = std::move(locale);
    d->settings = SmtpSettings(host, port, transport);
}

SmtpConfig::SmtpConfig(const SmtpConfig& other, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<SmtpConfigPrivate>())
{
    // Everything but the session is copied. The new d starts with its own closed session, and the
    // QObject parent is the one passed, not other's.
    d->locale = other.d->locale;
    d->settings = other.d->settings;
    d->bearerToken = other.d->bearerToken;
    d->activity = other.d->activity;
    d->stopRequested = other.d->stopRequested;
}

SmtpConfig::~SmtpConfig()
{
    // A session still open when the object is destroyed is released here.
    closeSession();
}

CURL* SmtpConfig::curl() const
{
    return d->session.handle();
}

SmtpSettings SmtpConfig::settings() const
{
    return d->settings;
}

QLocale SmtpConfig::locale() const
{
    return d->locale;
}

QString SmtpConfig::host() const
{
    return d->settings.host();
}

quint16 SmtpConfig::port() const
{
    return d->settings.port();
}

EmailTransport::Transport SmtpConfig::transport() const
{
    return d->settings.transport();
}

EmailAuthMode::AuthMode SmtpConfig::authenticationMode() const
{
    return d->settings.authenticationMode();
}

FullEmailAddress SmtpConfig::sender() const
{
    return d->settings.sender();
}

QString SmtpConfig::user() const
{
    return d->settings.user();
}

QString SmtpConfig::password() const
{
    return d->settings.password();
}

bool SmtpConfig::hasBearerToken() const
{
    // The token is null only while setBearerToken was never called, since present() stores even an
    // empty token as non-null.
    return !d->bearerToken.isNull();
}

bool SmtpConfig::isCertVerified() const
{
    return d->settings.isCertVerified();
}

QString SmtpConfig::caDirCerts() const
{
    return d->settings.caDirCerts();
}

QString SmtpConfig::caCertFile() const
{
    return d->settings.caCertFile();
}

::verboseMode SmtpConfig::verboseMode() const
{
    return d->settings.verboseMode();
}

int SmtpConfig::stallTimeout() const
{
    return d->settings.stallTimeout();
}

int SmtpConfig::finalReplyTimeout() const
{
    return d->settings.finalReplyTimeout();
}

QString SmtpConfig::ehloName() const
{
    return d->settings.ehloName();
}

QString SmtpConfig::ehloNameInUse() const
{
    return d->session.ehloNameInUse();
}

QString SmtpConfig::lastReply() const
{
    return SmtpSessionPrivate::of(d->session).lastReply;
}

QStringList SmtpConfig::serverCapabilities() const
{
    return d->session.serverCapabilities();
}

bool SmtpConfig::serverOffers(const QString& keyword) const
{
    return d->session.serverOffers(keyword);
}

void SmtpConfigPrivate::ensureClosed(const QString& prefix) const
{
    // fail() throws with prefix before the message. Each setter calls this first, so the settings
    // stay untouched while a session is open.
    if (session.isOpen())
        fail(prefix, bundleText("ForbiddenSessionOpened"));
}

void SmtpConfig::setLocale(const QLocale& locale)
{
    d->locale = locale;
}

void SmtpConfig::setHost(const QString& host)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setHost(const QString&=%1 -> ").arg(host);
    // The closed check comes before the lookup, so an open session fails without a network query.
    // resolvHost throws on a lookup error, while a lookup that succeeds with no address fails here
    // instead.
    d->ensureClosed(prefix);
    if (resolvHost(host).isEmpty())
        fail(prefix, bundleText("UnresolvableHost").arg(host));
    d->settings.setHost(host);
}

void SmtpConfig::setPort(quint16 port)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setPort(quint16=%1) -> ").arg(port));
    d->settings.setPort(port);
}

void SmtpConfig::setTransport(EmailTransport::Transport transport)
{
    d->ensureClosed(
        QStringLiteral("void SmtpConfig::setTransport(EmailTransport::Transport=%1) -> ").arg(keyName(transport)));
    d->settings.setTransport(transport);
}

void SmtpConfig::setAuthenticationMode(EmailAuthMode::AuthMode mode)
{
    d->ensureClosed(
        QStringLiteral("void SmtpConfig::setAuthenticationMode(EmailAuthMode::AuthMode=%1) -> ").arg(keyName(mode)));
    d->settings.setAuthenticationMode(mode);
}

void SmtpConfig::setUser(const QString& user)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setUser(const QString&=%1) -> ").arg(user));
    d->settings.setUser(user);
}

void SmtpConfig::setPrefixedPassword(const QString& prefixed)
{
    // The password, in whatever form, never shows in the prefix.
    d->ensureClosed(QStringLiteral("void SmtpConfig::setPrefixedPassword(const QString&=%1) -> ").arg(QString()));
    // Only the decrypted clear password is stored.
    d->settings.setPassword(InternalKeys::decryptPrefixedPassword(prefixed));
}

void SmtpConfig::setBearerToken(const QString& token)
{
    // Like the password, the token never shows in the prefix.
    d->ensureClosed(QStringLiteral("void SmtpConfig::setBearerToken(const QString&=%1) -> ").arg(QString()));
    d->bearerToken = present(token);
}

void SmtpConfig::setCertVerification(bool verified)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setCertVerification(bool) -> "));
    d->settings.setCertVerification(verified);
}

void SmtpConfig::setVerboseMode(::verboseMode mode)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setVerboseMode(VerboseMode) -> "));
    d->settings.setVerboseMode(mode);
}

void SmtpConfig::setCADirCerts(const QString& directory)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setCADirCerts(const QString&=%1) -> ").arg(directory);
    d->ensureClosed(prefix);
    // The directory is checked, then written straight into the settings' data, bypassing
    // SmtpSettings' setters.
    SmtpSettingsData::checkCADir(prefix, directory);
    SmtpSettingsData::of(d->settings).caDirCerts = directory;
}

void SmtpConfig::setCACertFile(const QString& file)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setCACertFile(const QString&=%1) -> ").arg(file);
    d->ensureClosed(prefix);
    SmtpSettingsData::checkCAFile(prefix, file);
    SmtpSettingsData::of(d->settings).caCertFile = file;
}

void SmtpConfig::setSender(const FullEmailAddress& address)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setSender(const FullEmailAddress&) -> ");
    d->ensureClosed(prefix);
    SmtpSettingsData::checkSender(prefix, address);
    SmtpSettingsData::of(d->settings).sender = address;
}

void SmtpConfig::setSender(const QString& text)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setSender(const QString&=%1) -> ").arg(text));
    // The overload checks the session again with its own prefix, then validates the parsed
    // address.
    setSender(FullEmailAddress(text));
}

void SmtpConfig::setStallTimeout(int seconds)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setStallTimeout(int=%1) -> ").arg(seconds));
    d->settings.setStallTimeout(seconds);
}

void SmtpConfig::setFinalReplyTimeout(int seconds)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setFinalReplyTimeout(int=%1) -> ").arg(seconds));
    d->settings.setFinalReplyTimeout(seconds);
}

void SmtpConfig::setActivityHandler(std::function<void()> handler)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setActivityHandler(std::function<void()>) -> "));
    // The handler is kept here and reaches the session only through openSession().
    d->activity = std::move(handler);
}

void SmtpConfig::setStopRequest(std::function<bool()> stopRequested)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setStopRequest(std::function<bool()>) -> "));
    d->stopRequested = std::move(stopRequested);
}

void SmtpConfig::setEhloName(const QString& name)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setEhloName(const QString&=%1) -> ").arg(name);
    d->ensureClosed(prefix);
    SmtpSettingsData::checkEhloName(prefix, name);
    SmtpSettingsData::of(d->settings).ehloName = name;
}

bool SmtpConfig::usesBearerToken(EmailAuthMode::AuthMode mode)
{
    return SmtpSettings::usesBearerToken(mode);
}

bool SmtpConfig::isEhloNameValid(const QString& name)
{
    return EhloName::isValid(name);
}

QString SmtpConfig::defaultEhloName(const QString& host, quint16 port)
{
    // The host name first: it needs no lookup of the server.
    const QString name = EhloName::hostName();
    if (!name.isEmpty())
        return name;
    try {
        return EhloName::localEndLiteral(resolvHost(host), port);
    } catch (Exception&) {
        return QString();
    }
}

QList<QHostAddress> SmtpConfig::resolvHost(const QString& host)
{
    const QString prefix = QStringLiteral("QList<QHostAddress> SmtpConfig::resolvHost(const QString&) -> ");
    // "  LocalHost " matches as well, and only the IPv4 loopback is returned.
    if (host.trimmed().toLower() == QLatin1String("localhost"))
        return {QHostAddress(QHostAddress::LocalHost)};
    // fromName blocks the calling thread until the lookup ends.
    const QHostInfo info = QHostInfo::fromName(host);
    if (info.error() != QHostInfo::NoError)
        fail(prefix, bundleText("MethodFailure").arg(QStringLiteral("QHostInfo::lookupHost"), info.errorString()));
    return info.addresses();
}

QString SmtpConfig::libcurlError(CURLcode code) const
{
    return d->session.libcurlError(code);
}

void SmtpConfig::openSession()
{
    // The handlers go to the session before open(), so the opened session uses the ones set now.
    d->session.setActivityHandler(d->activity);
    d->session.setStopRequest(d->stopRequested);
    d->session.open(d->settings, d->bearerToken);
}

void SmtpConfig::closeSession()
{
    d->session.close();
}

void SmtpConfig::perform(const QString& prefix)
{
    // Delegates to the session's private side, which throws on failure.
    SmtpSessionPrivate::of(d->session).perform(prefix);
}

QString SmtpConfig::toString() const
{
    // The session's handle, if any, goes along with the settings.
    return d->settings.toString(d->session.handle());
}
