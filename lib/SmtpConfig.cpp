#include "SmtpConfig.h"

#include "EhloName_p.h"
#include "SmtpConfig_p.h"
#include "SmtpFailure.h"
#include "TarnlinkUtil_p.h"

#include <InternalKeys.h>
#include <Text.h>

#include <QFileInfo>
#include <QHostInfo>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QTextStream>
#include <QUrl>

#include <algorithm>

#include <sys/socket.h>

using TarnlinkUtil::bundleText;
using TarnlinkUtil::fail;
using TarnlinkUtil::setCurlOption;

namespace {

template <typename Enum>
QString keyName(Enum value)
{
    return QString::fromLatin1(QMetaEnum::fromType<Enum>().valueToKey(value));
}

// A present text is never null, so that the accessors tell it from an
// absent one.
std::optional<QString> present(const QString& text)
{
    return text.isNull() ? QString(QLatin1String("")) : text;
}

// The registered SASL names (RFC 4422, IANA registry of SASL mechanisms) that
// libcurl's login options take. "md5" names no mechanism: it stands for
// CRAM-MD5 (RFC 2195), the MD5 challenge-response that mail software calls
// "MD5"; DIGEST-MD5 has its own value. Naming it keeps the password off the
// wire and makes a server without it refuse the login instead of libcurl
// falling back to a mechanism that sends the password.
QString saslName(EmailAuthMode::AuthMode mode)
{
    switch (mode) {
    case EmailAuthMode::plain:
        return QStringLiteral("PLAIN");
    case EmailAuthMode::login:
        return QStringLiteral("LOGIN");
    case EmailAuthMode::gss_api:
        return QStringLiteral("GSSAPI");
    case EmailAuthMode::digest_md5:
        return QStringLiteral("DIGEST-MD5");
    case EmailAuthMode::md5:
    case EmailAuthMode::cram_md5:
        return QStringLiteral("CRAM-MD5");
    case EmailAuthMode::xoauth2:
        return QStringLiteral("XOAUTH2");
    case EmailAuthMode::oauthbearer:
        return QStringLiteral("OAUTHBEARER");
    case EmailAuthMode::none:
        break;
    }
    return QString();
}

// libcurl's limits back the dialogue's waits up and must not cut them short:
// with no wait, a day.
long backstop(int seconds)
{
    return seconds > 0 ? seconds : 24L * 3600;
}

SmtpConfigPrivate::Settings initialSettings(QLocale locale, QString host, quint16 port,
                                            EmailTransport::Transport transport)
{
    SmtpConfigPrivate::Settings settings;
    settings.locale = std::move(locale);
    settings.host = std::move(host);
    settings.port = port;
    settings.transport = transport;
    return settings;
}

} // namespace

SmtpConfigPrivate::SmtpConfigPrivate(const SmtpConfig& owner, Settings settings)
    : owner(owner)
    , settings(std::move(settings))
{
}

SmtpConfig::SmtpConfig(QString host, quint16 port, EmailTransport::Transport transport, QObject* parent)
    : SmtpConfig(QLocale::system(), std::move(host), port, transport, parent)
{
}

SmtpConfig::SmtpConfig(QLocale locale, QString host, quint16 port, EmailTransport::Transport transport, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<SmtpConfigPrivate>(*this,
                                            initialSettings(std::move(locale), std::move(host), port, transport)))
{
}

SmtpConfig::SmtpConfig(const SmtpConfig& other, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<SmtpConfigPrivate>(*this, other.d->settings))
{
}

SmtpConfig::~SmtpConfig()
{
    closeSession();
}

CURL* SmtpConfig::curl() const
{
    return d->curl.get();
}

QLocale SmtpConfig::locale() const
{
    return d->settings.locale;
}

QString SmtpConfig::host() const
{
    return d->settings.host;
}

quint16 SmtpConfig::port() const
{
    return d->settings.port;
}

EmailTransport::Transport SmtpConfig::transport() const
{
    return d->settings.transport;
}

EmailAuthMode::AuthMode SmtpConfig::authenticationMode() const
{
    return d->settings.authMode;
}

FullEmailAddress SmtpConfig::sender() const
{
    return d->settings.sender;
}

QString SmtpConfig::user() const
{
    return d->settings.user.value_or(QString());
}

QString SmtpConfig::password() const
{
    return d->settings.password.value_or(QString());
}

bool SmtpConfig::hasBearerToken() const
{
    return d->settings.bearerToken.has_value();
}

bool SmtpConfig::isCertVerified() const
{
    return d->settings.certVerified;
}

QString SmtpConfig::caDirCerts() const
{
    return d->settings.caDirCerts.value_or(QString());
}

QString SmtpConfig::caCertFile() const
{
    return d->settings.caCertFile.value_or(QString());
}

::verboseMode SmtpConfig::verboseMode() const
{
    return d->settings.verboseMode;
}

int SmtpConfig::stallTimeout() const
{
    return d->settings.stallTimeout;
}

int SmtpConfig::finalReplyTimeout() const
{
    return d->settings.finalReplyTimeout;
}

QString SmtpConfig::ehloName() const
{
    return d->settings.ehloName;
}

QString SmtpConfig::ehloNameInUse() const
{
    return d->ehloNameInUse;
}

QString SmtpConfig::lastReply() const
{
    return d->lastReply;
}

QStringList SmtpConfig::serverCapabilities() const
{
    return d->dialogue ? d->dialogue->capabilities() : QStringList();
}

bool SmtpConfig::serverOffers(const QString& keyword) const
{
    const QStringList capabilities = serverCapabilities();
    // "SIZE 10240000": a keyword, then its parameters (RFC 5321 section
    // 4.1.1.1); old servers wrote "AUTH=LOGIN".
    static const QRegularExpression separator(QStringLiteral("[ =]"));
    return std::any_of(capabilities.cbegin(), capabilities.cend(), [&keyword](const QString& line) {
        return line.section(separator, 0, 0).compare(keyword, Qt::CaseInsensitive) == 0;
    });
}

bool SmtpConfigPrivate::hasCredentials() const
{
    if (settings.authMode == EmailAuthMode::none || !settings.user)
        return false;
    return SmtpConfig::usesBearerToken(settings.authMode) ? settings.bearerToken.has_value()
                                                          : settings.password.has_value();
}

void SmtpConfigPrivate::ensureClosed(const QString& prefix) const
{
    if (curl)
        fail(prefix, bundleText("ForbiddenSessionOpened"));
}

void SmtpConfigPrivate::ensureHandle(const QString& prefix) const
{
    if (!curl)
        fail(prefix, bundleText("UndefinedSessionDescriptor"));
}

void SmtpConfig::setLocale(const QLocale& locale)
{
    d->settings.locale = locale;
}

void SmtpConfig::setHost(const QString& host)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setHost(const QString&=%1 -> ").arg(host);
    d->ensureClosed(prefix);
    if (resolvHost(host).isEmpty())
        fail(prefix, bundleText("UnresolvableHost").arg(host));
    d->settings.host = host;
}

void SmtpConfig::setPort(quint16 port)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setPort(quint16=%1) -> ").arg(port));
    d->settings.port = port;
}

void SmtpConfig::setTransport(EmailTransport::Transport transport)
{
    d->ensureClosed(
        QStringLiteral("void SmtpConfig::setTransport(EmailTransport::Transport=%1) -> ").arg(keyName(transport)));
    d->settings.transport = transport;
}

void SmtpConfig::setAuthenticationMode(EmailAuthMode::AuthMode mode)
{
    d->ensureClosed(
        QStringLiteral("void SmtpConfig::setAuthenticationMode(EmailAuthMode::AuthMode=%1) -> ").arg(keyName(mode)));
    d->settings.authMode = mode;
}

void SmtpConfig::setUser(const QString& user)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setUser(const QString&=%1) -> ").arg(user));
    d->settings.user = present(user);
}

void SmtpConfig::setPrefixedPassword(const QString& prefixed)
{
    // The password, in whatever form, never shows in the prefix.
    d->ensureClosed(QStringLiteral("void SmtpConfig::setPrefixedPassword(const QString&=%1) -> ").arg(QString()));
    d->settings.password = present(InternalKeys::decryptPrefixedPassword(prefixed));
}

void SmtpConfig::setBearerToken(const QString& token)
{
    // Like the password, the token never shows in the prefix.
    d->ensureClosed(QStringLiteral("void SmtpConfig::setBearerToken(const QString&=%1) -> ").arg(QString()));
    d->settings.bearerToken = present(token);
}

void SmtpConfig::setCertVerification(bool verified)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setCertVerification(bool) -> "));
    d->settings.certVerified = verified;
}

void SmtpConfig::setVerboseMode(::verboseMode mode)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setVerboseMode(VerboseMode) -> "));
    d->settings.verboseMode = mode;
}

void SmtpConfig::setCADirCerts(const QString& directory)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setCADirCerts(const QString&=%1) -> ").arg(directory);
    d->ensureClosed(prefix);
    const QFileInfo info(directory);
    if (!info.exists() || !info.isDir() || !info.isReadable())
        fail(prefix, bundleText("UnreachableDir").arg(directory));
    d->settings.caDirCerts = directory;
}

void SmtpConfig::setCACertFile(const QString& file)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setCACertFile(const QString&=%1) -> ").arg(file);
    d->ensureClosed(prefix);
    const QFileInfo info(file);
    if (!info.exists() || !info.isFile() || !info.isReadable())
        fail(prefix, bundleText("UnreachableFile").arg(file));
    d->settings.caCertFile = file;
}

void SmtpConfig::setSender(const FullEmailAddress& address)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setSender(const FullEmailAddress&) -> ");
    d->ensureClosed(prefix);
    if (!address.isFullEmailValid())
        fail(prefix, bundleText("IllegalEmail").arg(address.toString(rfc2047None)));
    d->settings.sender = address;
}

void SmtpConfig::setSender(const QString& text)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setSender(const QString&=%1) -> ").arg(text));
    setSender(FullEmailAddress(text));
}

void SmtpConfig::setStallTimeout(int seconds)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setStallTimeout(int=%1) -> ").arg(seconds));
    d->settings.stallTimeout = seconds;
}

void SmtpConfig::setFinalReplyTimeout(int seconds)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setFinalReplyTimeout(int=%1) -> ").arg(seconds));
    d->settings.finalReplyTimeout = seconds;
}

void SmtpConfig::setActivityHandler(std::function<void()> handler)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setActivityHandler(std::function<void()>) -> "));
    d->settings.activity = std::move(handler);
}

void SmtpConfig::setStopRequest(std::function<bool()> stopRequested)
{
    d->ensureClosed(QStringLiteral("void SmtpConfig::setStopRequest(std::function<bool()>) -> "));
    d->settings.stopRequested = std::move(stopRequested);
}

void SmtpConfig::setEhloName(const QString& name)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setEhloName(const QString&=%1) -> ").arg(name);
    d->ensureClosed(prefix);
    if (!name.isEmpty() && !EhloName::isValid(name))
        fail(prefix, bundleText("IllegalEhloName").arg(name));
    d->settings.ehloName = name;
}

bool SmtpConfig::usesBearerToken(EmailAuthMode::AuthMode mode)
{
    return mode == EmailAuthMode::xoauth2 || mode == EmailAuthMode::oauthbearer;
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
    if (host.trimmed().toLower() == QLatin1String("localhost"))
        return {QHostAddress(QHostAddress::LocalHost)};
    const QHostInfo info = QHostInfo::fromName(host);
    if (info.error() != QHostInfo::NoError)
        fail(prefix, bundleText("MethodFailure").arg(QStringLiteral("QHostInfo::lookupHost"), info.errorString()));
    return info.addresses();
}

QString SmtpConfig::libcurlError(CURLcode code) const
{
    return QStringLiteral("libcurl : (%1)  -> ").arg(static_cast<int>(code)) + d->curlMessage(code);
}

QString SmtpConfigPrivate::curlMessage(CURLcode code) const
{
    return errorBuffer[0] != '\0' ? QString::fromUtf8(errorBuffer) : QString::fromUtf8(curl_easy_strerror(code));
}

void SmtpConfig::openSession()
{
    const QString prefix = QStringLiteral("void SmtpConfig::openSession() -> ");
    closeSession();
    d->errorBuffer[0] = '\0';
    d->ehloNameInUse.clear();
    d->lastReply.clear();

    d->curl.reset(curl_easy_init());
    if (!d->curl)
        fail(prefix,
             bundleText("CurlFunctionFailure")
                 .arg(QStringLiteral("curl_easy_init()"), QStringLiteral("_pCurl == nullptr")));

    const SmtpConfigPrivate::Settings& settings = d->settings;
    try {
        // libcurlError reads the buffer being set: this failure names the test instead.
        if (curl_easy_setopt(d->curl.get(), CURLOPT_ERRORBUFFER, d->errorBuffer) != CURLE_OK)
            fail(prefix,
                 bundleText("CurlFunctionFailure")
                     .arg(QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_ERRORBUFFER, _errorbuffer)"),
                          QStringLiteral("res != CURLE_OK")));

        // The dialogue's debug function sees every command and reply, for
        // the waits and the failures, and hands them to the trace of the
        // mode; libcurl calls a debug function in verbose mode only. Without
        // a trace it keeps nothing but the last command and reply.
        const int finalWait = settings.stallTimeout <= 0 || settings.finalReplyTimeout <= 0
            ? 0
            : std::max(settings.stallTimeout, settings.finalReplyTimeout);
        d->dialogue = std::make_unique<SmtpDialogue>(
            d->curl.get(), settings.verboseMode, SmtpDialogue::Waits{ConnectTimeout, settings.stallTimeout, finalWait},
            settings.activity, settings.stopRequested);
        setCurlOption(*this, CURLOPT_VERBOSE, 1L, prefix, "curl_easy_setopt(_pCurl, CURLOPT_VERBOSE, 1L)");
        setCurlOption(*this, CURLOPT_DEBUGFUNCTION, SmtpDialogue::debugFunction, prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_DEBUGFUNCTION, SmtpDialogue::debugFunction)");
        setCurlOption(*this, CURLOPT_DEBUGDATA, d->dialogue.get(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_DEBUGDATA, _dialogue)");
        // The waits of RFC 5321 section 4.5.3.2, kept by the progress
        // function, which libcurl calls about once a second.
        setCurlOption(*this, CURLOPT_NOPROGRESS, 0L, prefix, "curl_easy_setopt(_pCurl, CURLOPT_NOPROGRESS, 0L)");
        setCurlOption(*this, CURLOPT_XFERINFOFUNCTION, SmtpDialogue::progressFunction, prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_XFERINFOFUNCTION, SmtpDialogue::progressFunction)");
        setCurlOption(*this, CURLOPT_XFERINFODATA, d->dialogue.get(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_XFERINFODATA, _dialogue)");
        // The sockets, for how much of the message data the server has read.
        setCurlOption(*this, CURLOPT_SOCKOPTFUNCTION, SmtpDialogue::socketFunction, prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_SOCKOPTFUNCTION, SmtpDialogue::socketFunction)");
        setCurlOption(*this, CURLOPT_SOCKOPTDATA, d->dialogue.get(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_SOCKOPTDATA, _dialogue)");
        // Sessions run on several threads: no signal handlers, no alarm()
        // (the threaded resolver keeps its wait without one), and libcurl
        // no longer ignores SIGPIPE around its calls: the program does.
        setCurlOption(*this, CURLOPT_NOSIGNAL, 1L, prefix, "curl_easy_setopt(_pCurl, CURLOPT_NOSIGNAL, 1L)");
        // libcurl's own limits stay behind them: one covers the whole opening
        // (connection, TLS, greeting, EHLO, STARTTLS, AUTH), whose steps have
        // a wait each; the other covers every reply, the final one included.
        setCurlOption(*this, CURLOPT_CONNECTTIMEOUT, backstop(0), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_CONNECTTIMEOUT, backstop)");
        setCurlOption(*this, CURLOPT_SERVER_RESPONSE_TIMEOUT, backstop(std::max(finalWait, settings.stallTimeout)),
                      prefix, "curl_easy_setopt(_pCurl, CURLOPT_SERVER_RESPONSE_TIMEOUT, backstop)");

        d->initSmtpUrl();
        d->initEncryption();
        if (settings.authMode != EmailAuthMode::none)
            d->initAuthentication();
        d->initSender();
    } catch (Exception&) {
        closeSession();
        throw;
    }
}

void SmtpConfig::closeSession()
{
    d->curl.reset();
    d->dialogue.reset();
}

void SmtpConfigPrivate::beginTransfer()
{
    dialogue->begin();
    errorBuffer[0] = '\0';
    lastReply.clear();
}

void SmtpConfigPrivate::setErrorText(const QString& text)
{
    qstrncpy(errorBuffer, text.toUtf8().constData(), sizeof errorBuffer);
}

void SmtpConfig::perform(const QString& prefix)
{
    d->ensureHandle(prefix);
    d->beginTransfer();
    // Not a byte to the server once a stop is requested.
    const bool stoppedBefore = d->dialogue->stopRequested();
    CURLcode code = stoppedBefore ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(d->curl.get());
    if (code == CURLE_OK) {
        d->lastReply = d->dialogue->finalReply();
        return;
    }

    SmtpDialogue::Failure failure = d->dialogue->failure(code);
    if (stoppedBefore)
        failure.scope = SmtpFailure::Stopped;
    else
        d->abandonConnection();
    // To libcurl, its progress function ended the transfer: the failure
    // says why.
    if (failure.scope == SmtpFailure::Stopped) {
        code = CURLE_ABORTED_BY_CALLBACK;
        d->setErrorText(bundleText("TransferStopped"));
    } else if (!failure.timeoutText.isEmpty()) {
        code = CURLE_OPERATION_TIMEDOUT;
        d->setErrorText(failure.timeoutText);
    } else if (failure.loginNotOffered) {
        d->setErrorText(d->loginNotOfferedText(failure));
    } else if (failure.replyCode != 0 && failure.command == ".") {
        // libcurl calls any refusal of the data a weird reply.
        d->setErrorText(bundleText("RefusedAfterData"));
    }
    QString message =
        prefix + bundleText("CurlFunctionFailure").arg(QStringLiteral("curl_easy_perform(pCurl)"), libcurlError(code));
    QString reason = d->curlMessage(code);
    if (failure.replyCode != 0) {
        reason = QStringLiteral("%1 %2").arg(failure.replyCode).arg(failure.replyText).trimmed();
        message += QStringLiteral("; ") + bundleText("ServerReply").arg(reason);
    }
    // The server's words on the credentials: the SASL challenge that
    // carries an error, or 535 (RFC 4954 section 6). A mechanism that the
    // server does not offer, a 534 or a 538 would meet the same refusal with
    // other credentials.
    const bool loginRefused = code == CURLE_LOGIN_DENIED && failure.command == "AUTH"
        && (failure.replyCode == 334 || failure.replyCode == 535);
    throw SmtpFailure(message, failure.scope, failure.replyCode, failure.replyText, reason, loginRefused,
                      failure.phase);
}

QString SmtpConfigPrivate::loginNotOfferedText(const SmtpDialogue::Failure& failure) const
{
    return bundleText("LoginNotOffered")
        .arg(saslName(settings.authMode),
             failure.offeredLogins.isEmpty() ? bundleText("None") : failure.offeredLogins.join(QLatin1Char(' ')));
}

void SmtpConfigPrivate::abandonConnection()
{
    // libcurl keeps the connection of a transfer that failed after its data
    // for the next transfer. Shut down, libcurl finds it dead and closes it
    // without a QUIT that could wait, then connects anew.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl.get(), CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD)
        ::shutdown(socket, SHUT_RDWR);
}

void SmtpConfigPrivate::initSmtpUrl()
{
    // Deliberately named buildSmtpUrl (see Exception.h).
    const QString prefix = QStringLiteral("void SmtpConfig::buildSmtpUrl(CURL*) -> ");
    ensureHandle(prefix);
    const QString format = settings.transport == EmailTransport::submission ? QStringLiteral("smtps://%1:%2/")
                                                                            : QStringLiteral("smtp://%1:%2/");
    // An IPv6 literal goes between brackets (RFC 3986 section 3.2.2), its
    // zone after "%25".
    QString host = settings.host;
    if (QHostAddress(settings.host).protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + QString(settings.host).replace(QLatin1Char('%'), QLatin1String("%25"))
            + QLatin1Char(']');
    // libcurl takes the EHLO name from the path, percent-decoded; without
    // one it sends the short host name, which strict servers refuse.
    ehloNameInUse =
        settings.ehloName.isEmpty() ? SmtpConfig::defaultEhloName(settings.host, settings.port) : settings.ehloName;
    const QByteArray url =
        format.arg(host, QString::number(settings.port)).toUtf8() + QUrl::toPercentEncoding(ehloNameInUse);
    setCurlOption(owner, CURLOPT_URL, url.constData(), prefix, "curl_easy_setopt(CURLOPT_URL)");
}

void SmtpConfigPrivate::initEncryption()
{
    // Deliberately named setEncryption (see Exception.h).
    const QString prefix =
        QStringLiteral("void SmtpConfig::setEncryption(CURL*, bool, const QString&, const QString&) -> ");
    ensureHandle(prefix);
    if (settings.transport == EmailTransport::clear)
        return;

    setCurlOption(owner, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL), prefix,
                  "curl_easy_setopt(_pCurl, CURLOPT_USE_SSL, CURLUSESSL_ALL)");
    // The failure texts of the two paths lack their closing parenthesis as
    // the reports have always shown them.
    if (settings.caDirCerts) {
        const QByteArray buffer = settings.caDirCerts->toUtf8();
        setCurlOption(owner, CURLOPT_CAPATH, buffer.constData(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_CAPATH, buffer.constData()");
    }
    if (settings.caCertFile) {
        const QByteArray buffer = settings.caCertFile->toUtf8();
        setCurlOption(owner, CURLOPT_CAINFO, buffer.constData(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_CAINFO, buffer.constData()");
    }
    const long ok = settings.certVerified ? 1L : 0L;
    setCurlOption(owner, CURLOPT_SSL_VERIFYPEER, ok, prefix, "curl_easy_setopt(_pCurl, CURLOPT_SSL_VERIFYPEER, ok)");
    setCurlOption(owner, CURLOPT_SSL_VERIFYHOST, ok, prefix, "curl_easy_setopt(_pCurl, CURLOPT_SSL_VERIFYHOST, ok)");
}

void SmtpConfigPrivate::initAuthentication()
{
    const QString prefix = QStringLiteral("void SmtpConfig::initAuthentication() -> ");
    ensureHandle(prefix);
    if (!hasCredentials())
        return;

    // libcurl copies every string option: the buffer can be reused.
    QByteArray buffer = settings.user->toUtf8();
    setCurlOption(owner, CURLOPT_USERNAME, buffer.constData(), prefix,
                  "curl_easy_setopt(_pCurl, CURLOPT_USERNAME, buffer.constData())");
    if (SmtpConfig::usesBearerToken(settings.authMode)) {
        // libcurl builds the initial response: XOAUTH2's user and token, or
        // OAUTHBEARER's (RFC 7628 section 3.1) with the server's host and port.
        buffer = settings.bearerToken->toUtf8();
        setCurlOption(owner, CURLOPT_XOAUTH2_BEARER, buffer.constData(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_XOAUTH2_BEARER, buffer.constData())");
    } else {
        buffer = settings.password->toUtf8();
        setCurlOption(owner, CURLOPT_PASSWORD, buffer.constData(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_PASSWORD, buffer.constData())");
    }
    buffer = QStringLiteral("AUTH=%1").arg(saslName(settings.authMode)).toUtf8();
    setCurlOption(owner, CURLOPT_LOGIN_OPTIONS, buffer.constData(), prefix,
                  "curl_easy_setopt(_pCurl, CURLOPT_LOGIN_OPTIONS, buffer.constData())");
}

void SmtpConfigPrivate::initSender()
{
    const QString prefix = QStringLiteral("void SmtpConfig::initSender() -> ");
    ensureHandle(prefix);
    if (!settings.sender.isFullEmailValid())
        fail(prefix, bundleText("UndefinedFromAddress"));
    const QByteArray buffer = QStringLiteral("<%1>").arg(settings.sender.email()).toUtf8();
    setCurlOption(owner, CURLOPT_MAIL_FROM, buffer.constData(), prefix,
                  "curl_easy_setopt(_pCurl, CURLOPT_MAIL_FROM, buffer.constData())");
}

QString SmtpConfig::toString() const
{
    const SmtpConfigPrivate::Settings& settings = d->settings;
    const QString none = bundleText("None");
    QString report;
    QTextStream stream(&report, QIODevice::ReadWrite);
    auto line = [&stream](const char* key, const QString& value) {
        stream << Text::justifyLabel(bundleText(key), 60, true, QLatin1Char('.')) << ' ' << value << Qt::endl;
    };

    line("SmtpEndPoint", QStringLiteral("[%1:%2]").arg(settings.host).arg(settings.port));
    line("SmtpTransport", keyName(settings.transport));
    line("SmtpAuth", settings.authMode == EmailAuthMode::none ? none : keyName(settings.authMode));
    line("SmtpUser", settings.user.value_or(none));
    // Whether a password is set, never any form of it.
    line("SmtpPassword", settings.password ? bundleText("Yes") : none);
    line("SmtpSender", settings.sender.isFullEmailValid() ? settings.sender.fullEmail() : none);
    line("VerifCert", settings.certVerified ? bundleText("Yes") : bundleText("No"));
    line("CADirCerts", settings.caDirCerts.value_or(none));
    line("CAFileCert", settings.caCertFile.value_or(none));
    QString verbose;
    switch (settings.verboseMode) {
    case DialogOnly:
        verbose = bundleText("DialogOnly");
        break;
    case FullVerbose:
        verbose = bundleText("FullVerbose");
        break;
    default:
        verbose = bundleText("VerboseNone");
        break;
    }
    line("VerboseMode", verbose);
    line("CurlDescriptor", d->curl ? Text::pointerToString(d->curl.get()) : bundleText("Null").toUpper());
    return report;
}
