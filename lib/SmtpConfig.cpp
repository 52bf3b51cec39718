#include "SmtpConfig.h"

#include "SmtpDialogue.h"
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

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// libcurl's limits back the dialogue's waits up and must not cut them short:
// with no wait, a day.
long backstop(int seconds)
{
    return seconds > 0 ? seconds : 24L * 3600;
}

// The address literal (RFC 5321 section 4.1.3) of the local end of a
// connection to server: the kernel picks it for a connected UDP socket,
// which sends nothing.
QString localEndLiteral(const QHostAddress& server, quint16 port)
{
    sockaddr_storage remote{};
    socklen_t remoteSize = 0;
    if (server.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* in = reinterpret_cast<sockaddr_in*>(&remote);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(server.toIPv4Address());
        remoteSize = sizeof(sockaddr_in);
    } else if (server.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&remote);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR address = server.toIPv6Address();
        std::copy(std::begin(address.c), std::end(address.c), in6->sin6_addr.s6_addr);
        remoteSize = sizeof(sockaddr_in6);
    } else {
        return QString();
    }

    struct Descriptor {
        int fd;
        ~Descriptor()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } udp{::socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    if (udp.fd < 0 || ::connect(udp.fd, reinterpret_cast<sockaddr*>(&remote), remoteSize) != 0
        || ::getsockname(udp.fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0)
        return QString();
    QHostAddress address(reinterpret_cast<sockaddr*>(&local));
    address.setScopeId(QString());
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return QStringLiteral("[%1]").arg(address.toString());
    return QStringLiteral("[IPv6:%1]").arg(address.toString());
}

// This host's canonical name, as its resolver gives it ("hostname -f").
QString canonicalHostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return QString();
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0)
        return QString::fromLatin1(name);
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> release(found, ::freeaddrinfo);
    return QString::fromLatin1(found->ai_canonname ? found->ai_canonname : name);
}

} // namespace

SmtpConfig::SmtpConfig(QString host, quint16 port, EmailTransport::Transport transport, QObject* parent)
    : SmtpConfig(QLocale::system(), std::move(host), port, transport, parent)
{
}

SmtpConfig::SmtpConfig(QLocale locale, QString host, quint16 port, EmailTransport::Transport transport, QObject* parent)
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
    , _finalReplyTimeout(other._finalReplyTimeout)
    , _ehloName(other._ehloName)
    , _activity(other._activity)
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

void SmtpConfig::setFinalReplyTimeout(int seconds)
{
    ensureClosed(QStringLiteral("void SmtpConfig::setFinalReplyTimeout(int=%1) -> ").arg(seconds));
    _finalReplyTimeout = seconds;
}

void SmtpConfig::setActivityHandler(std::function<void()> handler)
{
    ensureClosed(QStringLiteral("void SmtpConfig::setActivityHandler(std::function<void()>) -> "));
    _activity = std::move(handler);
}

void SmtpConfig::setEhloName(const QString& name)
{
    const QString prefix = QStringLiteral("void SmtpConfig::setEhloName(const QString&=%1) -> ").arg(name);
    ensureClosed(prefix);
    if (!name.isEmpty() && !isEhloNameValid(name))
        fail(prefix, bundleText("IllegalEhloName").arg(name));
    _ehloName = name;
}

bool SmtpConfig::isEhloNameValid(const QString& name)
{
    // Two labels or more of letters, digits and inner hyphens (RFC 5321
    // section 4.1.2, "Domain"): a bare host name is what servers refuse.
    static const QRegularExpression domain(QStringLiteral(
        R"(^(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\z)"));
    static const QRegularExpression dottedQuad(QStringLiteral(R"(^\d{1,3}(?:\.\d{1,3}){3}\z)"));
    if (name.size() > 2 && name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']'))) {
        const QString literal = name.mid(1, name.size() - 2);
        const bool ipv6 = literal.startsWith(QLatin1String("IPv6:"));
        const QString text = ipv6 ? literal.mid(5) : literal;
        QHostAddress address;
        if (text.contains(QLatin1Char('%')) || !address.setAddress(text))
            return false;
        return ipv6 ? address.protocol() == QAbstractSocket::IPv6Protocol
                    : dottedQuad.match(text).hasMatch() && address.protocol() == QAbstractSocket::IPv4Protocol;
    }
    return name.size() <= 255 && domain.match(name).hasMatch();
}

QString SmtpConfig::defaultEhloName(const QString& host, quint16 port)
{
    const QString canonical = canonicalHostName();
    if (!canonical.startsWith(QLatin1String("localhost"), Qt::CaseInsensitive) && isEhloNameValid(canonical))
        return canonical;
    QList<QHostAddress> addresses;
    try {
        addresses = resolvHost(host);
    } catch (Exception&) {
        return QString();
    }
    for (const QHostAddress& address : addresses) {
        const QString literal = localEndLiteral(address, port);
        if (!literal.isEmpty())
            return literal;
    }
    return QString();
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
    return QStringLiteral("libcurl : (%1)  -> ").arg(static_cast<int>(code)) + curlMessage(code);
}

QString SmtpConfig::curlMessage(CURLcode code) const
{
    return _errorbuffer[0] != '\0' ? QString::fromUtf8(_errorbuffer) : QString::fromUtf8(curl_easy_strerror(code));
}

void SmtpConfig::openSession()
{
    const QString prefix = QStringLiteral("void SmtpConfig::openSession() -> ");
    closeSession();
    _errorbuffer[0] = '\0';

    _pCurl.reset(curl_easy_init());
    if (!_pCurl)
        fail(prefix,
             bundleText("CurlFunctionFailure")
                 .arg(QStringLiteral("curl_easy_init()"), QStringLiteral("_pCurl == nullptr")));

    try {
        // libcurlError reads the buffer being set: this failure names the test instead.
        if (curl_easy_setopt(_pCurl.get(), CURLOPT_ERRORBUFFER, _errorbuffer) != CURLE_OK)
            fail(prefix,
                 bundleText("CurlFunctionFailure")
                     .arg(QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_ERRORBUFFER, _errorbuffer)"),
                          QStringLiteral("res != CURLE_OK")));

        // The dialogue's debug function sees every command and reply, for
        // the waits and the failures, and hands them to the trace of the
        // mode; libcurl calls a debug function in verbose mode only. Without
        // a trace it keeps nothing but the last command and reply.
        const int finalWait =
            _stallTimeout <= 0 || _finalReplyTimeout <= 0 ? 0 : std::max(_stallTimeout, _finalReplyTimeout);
        _dialogue = std::make_unique<SmtpDialogue>(
            _pCurl.get(), _verboseMode, SmtpDialogue::Waits{ConnectTimeout, _stallTimeout, finalWait}, _activity);
        setCurlOption(*this, CURLOPT_VERBOSE, 1L, prefix, "curl_easy_setopt(_pCurl, CURLOPT_VERBOSE, 1L)");
        setCurlOption(*this, CURLOPT_DEBUGFUNCTION, SmtpDialogue::debugFunction, prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_DEBUGFUNCTION, SmtpDialogue::debugFunction)");
        setCurlOption(*this, CURLOPT_DEBUGDATA, _dialogue.get(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_DEBUGDATA, _dialogue)");
        // The waits of RFC 5321 section 4.5.3.2, kept by the progress
        // function, which libcurl calls about once a second.
        setCurlOption(*this, CURLOPT_NOPROGRESS, 0L, prefix, "curl_easy_setopt(_pCurl, CURLOPT_NOPROGRESS, 0L)");
        setCurlOption(*this, CURLOPT_XFERINFOFUNCTION, SmtpDialogue::progressFunction, prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_XFERINFOFUNCTION, SmtpDialogue::progressFunction)");
        setCurlOption(*this, CURLOPT_XFERINFODATA, _dialogue.get(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_XFERINFODATA, _dialogue)");
        // libcurl's own limits stay behind them: one covers the whole opening
        // (connection, TLS, greeting, EHLO, STARTTLS, AUTH), whose steps have
        // a wait each; the other covers every reply, the final one included.
        setCurlOption(*this, CURLOPT_CONNECTTIMEOUT, backstop(0), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_CONNECTTIMEOUT, backstop)");
        setCurlOption(*this, CURLOPT_SERVER_RESPONSE_TIMEOUT, backstop(std::max(finalWait, _stallTimeout)), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_SERVER_RESPONSE_TIMEOUT, backstop)");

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
    _dialogue.reset();
}

void SmtpConfig::perform(const QString& prefix)
{
    ensureHandle(prefix);
    _dialogue->begin();
    _errorbuffer[0] = '\0';
    CURLcode code = curl_easy_perform(_pCurl.get());
    if (code == CURLE_OK)
        return;

    const SmtpDialogue::Failure failure = _dialogue->failure();
    abandonConnection();
    if (!failure.timeoutText.isEmpty()) {
        // To libcurl, its progress function ended the transfer.
        code = CURLE_OPERATION_TIMEDOUT;
        qstrncpy(_errorbuffer, failure.timeoutText.toUtf8().constData(), sizeof _errorbuffer);
    }
    QString message =
        prefix + bundleText("CurlFunctionFailure").arg(QStringLiteral("curl_easy_perform(pCurl)"), libcurlError(code));
    QString reason = curlMessage(code);
    if (failure.replyCode != 0) {
        reason = QStringLiteral("%1 %2").arg(failure.replyCode).arg(failure.replyText).trimmed();
        message += QStringLiteral("; ") + bundleText("ServerReply").arg(reason);
    }
    throw SmtpFailure(message, failure.scope, failure.replyCode, failure.replyText, reason);
}

void SmtpConfig::abandonConnection()
{
    // libcurl keeps the connection of a transfer that failed after its data
    // for the next transfer. Shut down, libcurl finds it dead and closes it
    // without a QUIT that could wait, then connects anew.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(_pCurl.get(), CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD)
        ::shutdown(socket, SHUT_RDWR);
}

void SmtpConfig::initSmtpUrl()
{
    // Deliberately named buildSmtpUrl (see Exception.h).
    const QString prefix = QStringLiteral("void SmtpConfig::buildSmtpUrl(CURL*) -> ");
    ensureHandle(prefix);
    const QString format =
        _transport == EmailTransport::submission ? QStringLiteral("smtps://%1:%2/") : QStringLiteral("smtp://%1:%2/");
    // An IPv6 literal goes between brackets (RFC 3986 section 3.2.2), its
    // zone after "%25".
    QString host = _host;
    if (QHostAddress(_host).protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + QString(_host).replace(QLatin1Char('%'), QLatin1String("%25")) + QLatin1Char(']');
    // libcurl takes the EHLO name from the path, percent-decoded; without
    // one it sends the short host name, which strict servers refuse.
    const QString ehlo = _ehloName.isEmpty() ? defaultEhloName(_host, _port) : _ehloName;
    const QByteArray url = format.arg(host, QString::number(_port)).toUtf8() + QUrl::toPercentEncoding(ehlo);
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
    // Whether a password is set, never any form of it.
    line("SmtpPassword", _pPassword ? bundleText("Yes") : none);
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
