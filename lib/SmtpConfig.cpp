#include "SmtpConfig.h"

#include "Exception.h"
#include "callbacks.h"

#include <InternalKeys.h>
#include <Text.h>
#include <Translator.h>

#include <QFileInfo>
#include <QHostInfo>
#include <QMetaEnum>
#include <QTextStream>

namespace {

QString translated(const char* key)
{
    return Translator::getInstance()->string(QString::fromLatin1(key));
}

template <typename Enum>
QString keyName(Enum value)
{
    return QString::fromLatin1(QMetaEnum::fromType<Enum>().valueToKey(value));
}

// A present text is never null, so that the accessors tell it from an
// absent one.
std::unique_ptr<QString> present(const QString& text)
{
    return std::make_unique<QString>(text.isNull() ? QString(QLatin1String("")) : text);
}

std::unique_ptr<QString> copyOf(const std::unique_ptr<QString>& text)
{
    return text ? std::make_unique<QString>(*text) : nullptr;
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
    case EmailAuthMode::none:
        break;
    }
    return QString();
}

} // namespace

SmtpConfig::SmtpConfig(QString host, quint16 port, EmailTransport::Transport transport, QObject* parent)
    : SmtpConfig(QLocale::system(), std::move(host), port, transport, parent)
{
}

SmtpConfig::SmtpConfig(QLocale locale, QString host, quint16 port, EmailTransport::Transport transport,
                       QObject* parent)
    : QObject(parent)
    , _locale(std::move(locale))
    , _host(std::move(host))
    , _port(port)
    , _transport(transport)
{
}

SmtpConfig::SmtpConfig(const SmtpConfig& other, QObject* parent)
    : QObject(parent)
    , _locale(other._locale)
    , _host(other._host)
    , _port(other._port)
    , _transport(other._transport)
    , _authMode(other._authMode)
    , _pUser(copyOf(other._pUser))
    , _pPassword(copyOf(other._pPassword))
    , _certVerified(other._certVerified)
    , _pCADirCerts(copyOf(other._pCADirCerts))
    , _pCACertFile(copyOf(other._pCACertFile))
    , _sender(other._sender)
    , _verboseMode(other._verboseMode)
    , _stallTimeout(other._stallTimeout)
{
}

SmtpConfig::~SmtpConfig()
{
    closeSession();
}

void SmtpConfig::ensureClosed(const QString& prefix) const
{
    if (_pCurl)
        throw Exception(prefix + translated("ForbiddenSessionOpened"));
}

void SmtpConfig::ensureHandle(const QString& prefix) const
{
    if (!_pCurl)
        throw Exception(prefix + translated("UndefinedSessionDescriptor"));
}

void SmtpConfig::throwCurlFailure(const QString& prefix, const QString& call, CURLcode code) const
{
    throw Exception(prefix + translated("CurlFunctionFailure").arg(call, libcurlError(code)));
}

void SmtpConfig::setLocale(const QLocale& locale)
{
    _locale = locale;
}

void SmtpConfig::setHost(const QString& host)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setHost(const QString&=%1 -> ").arg(host);
    ensureClosed(prefix);
    if (resolvHost(host).isEmpty())
        throw Exception(prefix + translated("UnresolvableHost").arg(host));
    _host = host;
}

void SmtpConfig::setPort(quint16 port)
{
    ensureClosed(QStringLiteral("void SmtpConfig::setPort(quint16=%1) -> ").arg(port));
    _port = port;
}

void SmtpConfig::setTransport(EmailTransport::Transport transport)
{
    ensureClosed(
        QStringLiteral("void SmtpConfig::setTransport(EmailTransport::Transport=%1) -> ").arg(keyName(transport)));
    _transport = transport;
}

void SmtpConfig::setAuthenticationMode(EmailAuthMode::AuthMode mode)
{
    ensureClosed(
        QStringLiteral("void SmtpConfig::setAuthenticationMode(EmailAuthMode::AuthMode=%1) -> ").arg(keyName(mode)));
    _authMode = mode;
}

void SmtpConfig::setUser(const QString& user)
{
    ensureClosed(QStringLiteral("void SmtpConfig::setUser(const QString&=%1) -> ").arg(user));
    _pUser = present(user);
}

void SmtpConfig::setPrefixedPassword(const QString& prefixed)
{
    // The password, in whatever form, never shows in the prefix.
    ensureClosed(QStringLiteral("void SmtpConfig::setPrefixedPassword(const QString&=%1) -> ").arg(QString()));
    _pPassword = present(InternalKeys::decryptPrefixedPassword(prefixed));
}

void SmtpConfig::setCertVerification(bool verified)
{
    ensureClosed(QStringLiteral("void SmtpConfig::setCertVerification(bool) -> "));
    _certVerified = verified;
}

void SmtpConfig::setVerboseMode(::verboseMode mode)
{
    ensureClosed(QStringLiteral("void SmtpConfig::setVerboseMode(VerboseMode) -> "));
    _verboseMode = mode;
}

void SmtpConfig::setCADirCerts(const QString& directory)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setCADirCerts(const QString&=%1) -> ").arg(directory);
    ensureClosed(prefix);
    const QFileInfo info(directory);
    if (!info.exists() || !info.isDir() || !info.isReadable())
        throw Exception(prefix + translated("UnreachableDir").arg(directory));
    _pCADirCerts = std::make_unique<QString>(directory);
}

void SmtpConfig::setCACertFile(const QString& file)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setCACertFile(const QString&=%1) -> ").arg(file);
    ensureClosed(prefix);
    const QFileInfo info(file);
    if (!info.exists() || !info.isFile() || !info.isReadable())
        throw Exception(prefix + translated("UnreachableFile").arg(file));
    _pCACertFile = std::make_unique<QString>(file);
}

void SmtpConfig::setSender(const FullEmailAddress& address)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setSender(const FullEmailAddress&) -> ");
    ensureClosed(prefix);
    if (!address.isFullEmailValid())
        throw Exception(prefix + translated("IllegalEmail").arg(address.toString(rfc2047None)));
    _sender = address;
}

void SmtpConfig::setSender(const QString& text)
{
    ensureClosed(QStringLiteral("void SmtpConfig::setSender(const QString&=%1) -> ").arg(text));
    setSender(FullEmailAddress(text));
}

void SmtpConfig::setStallTimeout(int seconds)
{
    ensureClosed(QStringLiteral("void SmtpConfig::setStallTimeout(int=%1) -> ").arg(seconds));
    _stallTimeout = seconds;
}

QList<QHostAddress> SmtpConfig::resolvHost(const QString& host)
{
    const QString prefix = QStringLiteral("QList<QHostAddress> SmtpConfig::resolvHost(const QString&) -> ");
    if (host.trimmed().toLower() == QLatin1String("localhost"))
        return {QHostAddress(QHostAddress::LocalHost)};
    const QHostInfo info = QHostInfo::fromName(host);
    if (info.error() != QHostInfo::NoError)
        throw Exception(prefix
                        + translated("MethodFailure").arg(QStringLiteral("QHostInfo::lookupHost"), info.errorString()));
    return info.addresses();
}

QString SmtpConfig::libcurlError(CURLcode code) const
{
    const QString message =
        _errorbuffer[0] != '\0' ? QString::fromUtf8(_errorbuffer) : QString::fromUtf8(curl_easy_strerror(code));
    return QStringLiteral("libcurl : (%1)  -> ").arg(static_cast<int>(code)) + message;
}

void SmtpConfig::openSession()
{
    const QString prefix = QStringLiteral("void SmtpConfig::openSession() -> ");
    closeSession();
    _errorbuffer[0] = '\0';

    _pCurl.reset(curl_easy_init());
    if (!_pCurl)
        throw Exception(prefix
                        + translated("CurlFunctionFailure")
                              .arg(QStringLiteral("curl_easy_init()"), QStringLiteral("_pCurl == nullptr")));
    CURL* handle = _pCurl.get();

    auto fail = [this, &prefix](const QString& call, CURLcode code) {
        const QString message = prefix + translated("CurlFunctionFailure").arg(call, libcurlError(code));
        closeSession();
        throw Exception(message);
    };

    if (curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, _errorbuffer) != CURLE_OK) {
        closeSession();
        throw Exception(prefix
                        + translated("CurlFunctionFailure")
                              .arg(QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_ERRORBUFFER, _errorbuffer)"),
                                   QStringLiteral("res != CURLE_OK")));
    }

    const bool verbose = _verboseMode == DialogOnly || _verboseMode == FullVerbose;
    CURLcode res = curl_easy_setopt(handle, CURLOPT_VERBOSE, verbose ? 1L : 0L);
    if (res != CURLE_OK)
        fail(verbose ? QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_VERBOSE, 1L)")
                     : QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_VERBOSE, 0L)"),
             res);
    // libcurl's own verbose output shows AUTH credentials as sent: both trace
    // modes go through a debug function that masks them.
    if (_verboseMode == FullVerbose) {
        res = curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, debugCallback);
        if (res != CURLE_OK)
            fail(QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_DEBUGFUNCTION, debugCallback)"), res);
    } else if (_verboseMode == DialogOnly) {
        res = curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, dialogCallback);
        if (res != CURLE_OK)
            fail(QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_DEBUGFUNCTION, dialogCallback)"), res);
    }

    // Without limits libcurl waits forever on a server that accepts the
    // connection and then stops answering, and the caller with it.
    res = curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, ConnectTimeout);
    if (res != CURLE_OK)
        fail(QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_CONNECTTIMEOUT, ConnectTimeout)"), res);
    if (_stallTimeout > 0) {
        const long stall = _stallTimeout;
        res = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        if (res != CURLE_OK)
            fail(QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_LOW_SPEED_LIMIT, 1L)"), res);
        res = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall);
        if (res != CURLE_OK)
            fail(QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_LOW_SPEED_TIME, _stallTimeout)"), res);
        // The low-speed check covers the upload only; the wait for a reply to
        // a command, the one after the message data included, has its own.
        res = curl_easy_setopt(handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, stall);
        if (res != CURLE_OK)
            fail(QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_SERVER_RESPONSE_TIMEOUT, _stallTimeout)"), res);
    }

    try {
        initSmtpUrl();
        initEncryption();
        if (_authMode != EmailAuthMode::none)
            initAuthentication();
        initSender();
    } catch (Exception&) {
        closeSession();
        throw;
    }
}

void SmtpConfig::closeSession()
{
    _pCurl.reset();
}

void SmtpConfig::initSmtpUrl()
{
    const QString prefix = QStringLiteral("void SmtpConfig::buildSmtpUrl(CURL*) -> ");
    ensureHandle(prefix);
    const QString format =
        _transport == EmailTransport::submission ? QStringLiteral("smtps://%1:%2") : QStringLiteral("smtp://%1:%2");
    const QByteArray url = format.arg(_host, QString::number(_port)).toUtf8();
    const CURLcode res = curl_easy_setopt(_pCurl.get(), CURLOPT_URL, url.constData());
    if (res != CURLE_OK)
        throwCurlFailure(prefix, QStringLiteral("curl_easy_setopt(CURLOPT_URL)"), res);
}

void SmtpConfig::initEncryption()
{
    const QString prefix =
        QStringLiteral("void SmtpConfig::setEncryption(CURL*, bool, const QString&, const QString&) -> ");
    ensureHandle(prefix);
    if (_transport == EmailTransport::clear)
        return;
    CURL* handle = _pCurl.get();

    CURLcode res = curl_easy_setopt(handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (res != CURLE_OK)
        throwCurlFailure(prefix, QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_USE_SSL, CURLUSESSL_ALL)"), res);
    if (_pCADirCerts) {
        const QByteArray buffer = _pCADirCerts->toUtf8();
        res = curl_easy_setopt(handle, CURLOPT_CAPATH, buffer.constData());
        if (res != CURLE_OK)
            throwCurlFailure(prefix, QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_CAPATH, buffer.constData()"),
                             res);
    }
    if (_pCACertFile) {
        const QByteArray buffer = _pCACertFile->toUtf8();
        res = curl_easy_setopt(handle, CURLOPT_CAINFO, buffer.constData());
        if (res != CURLE_OK)
            throwCurlFailure(prefix, QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_CAINFO, buffer.constData()"),
                             res);
    }
    const long ok = _certVerified ? 1L : 0L;
    res = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, ok);
    if (res != CURLE_OK)
        throwCurlFailure(prefix, QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_SSL_VERIFYPEER, ok)"), res);
    res = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, ok);
    if (res != CURLE_OK)
        throwCurlFailure(prefix, QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_SSL_VERIFYHOST, ok)"), res);
}

void SmtpConfig::initAuthentication()
{
    const QString prefix = QStringLiteral("void SmtpConfig::initAuthentication() -> ");
    ensureHandle(prefix);
    if (!_pUser || !_pPassword || _authMode == EmailAuthMode::none)
        return;
    CURL* handle = _pCurl.get();

    QByteArray buffer = _pUser->toUtf8();
    CURLcode res = curl_easy_setopt(handle, CURLOPT_USERNAME, buffer.constData());
    if (res != CURLE_OK)
        throwCurlFailure(prefix, QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_USERNAME, buffer.constData())"), res);
    buffer = _pPassword->toUtf8();
    res = curl_easy_setopt(handle, CURLOPT_PASSWORD, buffer.constData());
    if (res != CURLE_OK)
        throwCurlFailure(prefix, QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_PASSWORD, buffer.constData())"), res);
    buffer = QStringLiteral("AUTH=%1").arg(saslName(_authMode)).toUtf8();
    res = curl_easy_setopt(handle, CURLOPT_LOGIN_OPTIONS, buffer.constData());
    if (res != CURLE_OK)
        throwCurlFailure(prefix, QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_LOGIN_OPTIONS, buffer.constData())"),
                         res);
}

void SmtpConfig::initSender()
{
    const QString prefix = QStringLiteral("void SmtpConfig::initSender() -> ");
    ensureHandle(prefix);
    if (!_sender.isFullEmailValid())
        throw Exception(prefix + translated("UndefinedFromAddress"));
    const QByteArray buffer = QStringLiteral("<%1>").arg(_sender.email()).toUtf8();
    const CURLcode res = curl_easy_setopt(_pCurl.get(), CURLOPT_MAIL_FROM, buffer.constData());
    if (res != CURLE_OK)
        throwCurlFailure(prefix, QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_MAIL_FROM, buffer.constData())"),
                         res);
}

QString SmtpConfig::toString() const
{
    const QString none = translated("None");
    QString report;
    QTextStream stream(&report, QIODevice::ReadWrite);
    auto line = [&stream](const char* key, const QString& value) {
        stream << Text::justifyLabel(translated(key), 60, true, QLatin1Char('.')) << ' ' << value << Qt::endl;
    };

    line("SmtpEndPoint", QStringLiteral("[%1:%2]").arg(_host).arg(_port));
    line("SmtpTransport", keyName(_transport));
    line("SmtpAuth", _authMode == EmailAuthMode::none ? none : keyName(_authMode));
    line("SmtpUser", _pUser ? *_pUser : none);
    QString password = none;
    if (_pPassword) {
        InternalKeys keys;
        QString enciphered;
        keys.encrypt(*_pPassword, enciphered);
        password = QStringLiteral("E") + enciphered;
    }
    line("SmtpPassword", password);
    line("SmtpSender", _sender.isFullEmailValid() ? _sender.fullEmail() : none);
    line("VerifCert", _certVerified ? translated("Yes") : translated("No"));
    line("CADirCerts", _pCADirCerts ? *_pCADirCerts : none);
    line("CAFileCert", _pCACertFile ? *_pCACertFile : none);
    QString verbose;
    switch (_verboseMode) {
    case DialogOnly:
        verbose = translated("DialogOnly");
        break;
    case FullVerbose:
        verbose = translated("FullVerbose");
        break;
    default:
        verbose = translated("VerboseNone");
        break;
    }
    line("VerboseMode", verbose);
    line("CurlDescriptor", _pCurl ? Text::pointerToString(_pCurl.get()) : translated("Null").toUpper());
    return report;
}
