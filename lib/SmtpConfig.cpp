#include "SmtpConfig.h"

#include "TarnlinkUtil_p.h"
#include "callbacks.h"

#include <InternalKeys.h>
#include <Text.h>

#include <QFileInfo>
#include <QHostInfo>
#include <QMetaEnum>
#include <QTextStream>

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
        fail(prefix, bundleText("ForbiddenSessionOpened"));
}

void SmtpConfig::ensureHandle(const QString& prefix) const
{
    if (!_pCurl)
        fail(prefix, bundleText("UndefinedSessionDescriptor"));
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
        fail(prefix, bundleText("UnresolvableHost").arg(host));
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
        fail(prefix, bundleText("UnreachableDir").arg(directory));
    _pCADirCerts = std::make_unique<QString>(directory);
}

void SmtpConfig::setCACertFile(const QString& file)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setCACertFile(const QString&=%1) -> ").arg(file);
    ensureClosed(prefix);
    const QFileInfo info(file);
    if (!info.exists() || !info.isFile() || !info.isReadable())
        fail(prefix, bundleText("UnreachableFile").arg(file));
    _pCACertFile = std::make_unique<QString>(file);
}

void SmtpConfig::setSender(const FullEmailAddress& address)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setSender(const FullEmailAddress&) -> ");
    ensureClosed(prefix);
    if (!address.isFullEmailValid())
        fail(prefix, bundleText("IllegalEmail").arg(address.toString(rfc2047None)));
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
        fail(prefix, bundleText("MethodFailure").arg(QStringLiteral("QHostInfo::lookupHost"), info.errorString()));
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
        fail(prefix, bundleText("CurlFunctionFailure")
                         .arg(QStringLiteral("curl_easy_init()"), QStringLiteral("_pCurl == nullptr")));

    try {
        // libcurlError reads the buffer being set: this failure names the test instead.
        if (curl_easy_setopt(_pCurl.get(), CURLOPT_ERRORBUFFER, _errorbuffer) != CURLE_OK)
            fail(prefix, bundleText("CurlFunctionFailure")
                             .arg(QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_ERRORBUFFER, _errorbuffer)"),
                                  QStringLiteral("res != CURLE_OK")));

        const bool verbose = _verboseMode == DialogOnly || _verboseMode == FullVerbose;
        if (verbose)
            setCurlOption(*this, CURLOPT_VERBOSE, 1L, prefix, "curl_easy_setopt(_pCurl, CURLOPT_VERBOSE, 1L)");
        else
            setCurlOption(*this, CURLOPT_VERBOSE, 0L, prefix, "curl_easy_setopt(_pCurl, CURLOPT_VERBOSE, 0L)");
        // libcurl's own verbose output shows AUTH credentials as sent: both
        // trace modes go through a debug function that masks them.
        if (_verboseMode == FullVerbose)
            setCurlOption(*this, CURLOPT_DEBUGFUNCTION, debugCallback, prefix,
                          "curl_easy_setopt(_pCurl, CURLOPT_DEBUGFUNCTION, debugCallback)");
        else if (_verboseMode == DialogOnly)
            setCurlOption(*this, CURLOPT_DEBUGFUNCTION, dialogCallback, prefix,
                          "curl_easy_setopt(_pCurl, CURLOPT_DEBUGFUNCTION, dialogCallback)");

        // Without limits libcurl waits forever on a server that accepts the
        // connection and then stops answering, and the caller with it.
        setCurlOption(*this, CURLOPT_CONNECTTIMEOUT, ConnectTimeout, prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_CONNECTTIMEOUT, ConnectTimeout)");
        if (_stallTimeout > 0) {
            const long stall = _stallTimeout;
            setCurlOption(*this, CURLOPT_LOW_SPEED_LIMIT, 1L, prefix,
                          "curl_easy_setopt(_pCurl, CURLOPT_LOW_SPEED_LIMIT, 1L)");
            setCurlOption(*this, CURLOPT_LOW_SPEED_TIME, stall, prefix,
                          "curl_easy_setopt(_pCurl, CURLOPT_LOW_SPEED_TIME, _stallTimeout)");
            // The low-speed check covers the upload only; the wait for a
            // reply to a command, the one after the message data included,
            // has its own.
            setCurlOption(*this, CURLOPT_SERVER_RESPONSE_TIMEOUT, stall, prefix,
                          "curl_easy_setopt(_pCurl, CURLOPT_SERVER_RESPONSE_TIMEOUT, _stallTimeout)");
        }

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
    // Deliberately named buildSmtpUrl (see Exception.h).
    const QString prefix = QStringLiteral("void SmtpConfig::buildSmtpUrl(CURL*) -> ");
    ensureHandle(prefix);
    const QString format =
        _transport == EmailTransport::submission ? QStringLiteral("smtps://%1:%2") : QStringLiteral("smtp://%1:%2");
    const QByteArray url = format.arg(_host, QString::number(_port)).toUtf8();
    setCurlOption(*this, CURLOPT_URL, url.constData(), prefix, "curl_easy_setopt(CURLOPT_URL)");
}

void SmtpConfig::initEncryption()
{
    // Deliberately named setEncryption (see Exception.h).
    const QString prefix =
        QStringLiteral("void SmtpConfig::setEncryption(CURL*, bool, const QString&, const QString&) -> ");
    ensureHandle(prefix);
    if (_transport == EmailTransport::clear)
        return;

    setCurlOption(*this, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL), prefix,
                  "curl_easy_setopt(_pCurl, CURLOPT_USE_SSL, CURLUSESSL_ALL)");
    // The failure texts of the two paths lack their closing parenthesis as
    // the reports have always shown them.
    if (_pCADirCerts) {
        const QByteArray buffer = _pCADirCerts->toUtf8();
        setCurlOption(*this, CURLOPT_CAPATH, buffer.constData(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_CAPATH, buffer.constData()");
    }
    if (_pCACertFile) {
        const QByteArray buffer = _pCACertFile->toUtf8();
        setCurlOption(*this, CURLOPT_CAINFO, buffer.constData(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_CAINFO, buffer.constData()");
    }
    const long ok = _certVerified ? 1L : 0L;
    setCurlOption(*this, CURLOPT_SSL_VERIFYPEER, ok, prefix, "curl_easy_setopt(_pCurl, CURLOPT_SSL_VERIFYPEER, ok)");
    setCurlOption(*this, CURLOPT_SSL_VERIFYHOST, ok, prefix, "curl_easy_setopt(_pCurl, CURLOPT_SSL_VERIFYHOST, ok)");
}

void SmtpConfig::initAuthentication()
{
    const QString prefix = QStringLiteral("void SmtpConfig::initAuthentication() -> ");
    ensureHandle(prefix);
    if (!_pUser || !_pPassword || _authMode == EmailAuthMode::none)
        return;

    // libcurl copies every string option: the buffer can be reused.
    QByteArray buffer = _pUser->toUtf8();
    setCurlOption(*this, CURLOPT_USERNAME, buffer.constData(), prefix,
                  "curl_easy_setopt(_pCurl, CURLOPT_USERNAME, buffer.constData())");
    buffer = _pPassword->toUtf8();
    setCurlOption(*this, CURLOPT_PASSWORD, buffer.constData(), prefix,
                  "curl_easy_setopt(_pCurl, CURLOPT_PASSWORD, buffer.constData())");
    buffer = QStringLiteral("AUTH=%1").arg(saslName(_authMode)).toUtf8();
    setCurlOption(*this, CURLOPT_LOGIN_OPTIONS, buffer.constData(), prefix,
                  "curl_easy_setopt(_pCurl, CURLOPT_LOGIN_OPTIONS, buffer.constData())");
}

void SmtpConfig::initSender()
{
    const QString prefix = QStringLiteral("void SmtpConfig::initSender() -> ");
    ensureHandle(prefix);
    if (!_sender.isFullEmailValid())
        fail(prefix, bundleText("UndefinedFromAddress"));
    const QByteArray buffer = QStringLiteral("<%1>").arg(_sender.email()).toUtf8();
    setCurlOption(*this, CURLOPT_MAIL_FROM, buffer.constData(), prefix,
                  "curl_easy_setopt(_pCurl, CURLOPT_MAIL_FROM, buffer.constData())");
}

QString SmtpConfig::toString() const
{
    const QString none = bundleText("None");
    QString report;
    QTextStream stream(&report, QIODevice::ReadWrite);
    auto line = [&stream](const char* key, const QString& value) {
        stream << Text::justifyLabel(bundleText(key), 60, true, QLatin1Char('.')) << ' ' << value << Qt::endl;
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
    line("VerifCert", _certVerified ? bundleText("Yes") : bundleText("No"));
    line("CADirCerts", _pCADirCerts ? *_pCADirCerts : none);
    line("CAFileCert", _pCACertFile ? *_pCACertFile : none);
    QString verbose;
    switch (_verboseMode) {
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
    line("CurlDescriptor", _pCurl ? Text::pointerToString(_pCurl.get()) : bundleText("Null").toUpper());
    return report;
}
