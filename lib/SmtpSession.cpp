#include "SmtpSession.h"

#include "Idna_p.h"
#include "SmtpConfig.h"
#include "SmtpFailure.h"
#include "SmtpSession_p.h"
#include "TarnlinkUtil_p.h"
#include "callbacks_p.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <new>

#include <sys/socket.h>

using TarnlinkUtil::bundleText;
using TarnlinkUtil::fail;
using TarnlinkUtil::setCurlOption;

namespace {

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

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// One message's upload: readCallback's pieces, then, once every byte is
// handed over, a pause while the server is still reading them, so that the
// end of the data goes only when it has them all (SmtpDialogue::holdEndOfData).
struct Upload {
    UploadPayload payload;
    SmtpDialogue* dialogue = nullptr;
};

size_t uploadCallback(char* buffer, size_t size, size_t nitems, void* userdata)
{
    auto* upload = static_cast<Upload*>(userdata);
    const size_t count = readCallback(buffer, size, nitems, &upload->payload);
    if (count == 0 && upload->dialogue->holdEndOfData())
        return CURL_READFUNC_PAUSE;
    return count;
}

// An envelope address as it goes into MAIL or RCPT: a domain that is not
// ASCII as its A-label (IDNA 2008, RFC 5891), which any server takes;
// libcurl would convert it only where the locale's character set is UTF-8.
QString envelopeForm(const QString& address)
{
    return Idna::asciiDomainAddress(address);
}

// Whether an envelope address needs the server's SMTPUTF8 extension (RFC
// 6531): a local part that is not ASCII.
bool needsSmtpUtf8(const QString& address)
{
    return std::any_of(address.cbegin(), address.cend(), [](QChar c) { return c.unicode() >= 0x80; });
}

size_t discardReply(char*, size_t size, size_t nitems, void*)
{
    return size * nitems;
}

// The size libcurl is told: more than it will send. libcurl 7.88 counts the
// dots it doubles (RFC 5321 section 4.5.2) among the bytes it sent and ends
// the upload once the count equals the size, which, with dots doubled, can
// come before the last bytes are read; and an upload ended that way never
// asks for its end, which the session holds back while the server is still
// reading. The server learns it in SIZE (RFC 1870): an estimate, a few
// octets over.
curl_off_t announcedSize(const QByteArray& eml)
{
    // At most one dot doubled per line that starts with one.
    return eml.size() + eml.count("\n.") + (eml.startsWith('.') ? 1 : 0) + 1;
}

// Whether the server announced the extension of this keyword (any case).
bool offers(const QStringList& capabilities, const QString& keyword)
{
    // "SIZE 10240000": a keyword, then its parameters (RFC 5321 section
    // 4.1.1.1); old servers wrote "AUTH=LOGIN".
    static const QRegularExpression separator(QStringLiteral("[ =]"));
    return std::any_of(capabilities.cbegin(), capabilities.cend(), [&keyword](const QString& line) {
        return line.section(separator, 0, 0).compare(keyword, Qt::CaseInsensitive) == 0;
    });
}

// Refuses for good a message whose envelope needs SMTPUTF8 when the server
// does not offer it: libcurl would send the address all the same, which such
// a server refuses or garbles (RFC 6531 section 3.4).
void checkEnvelopeCharset(SmtpSessionPrivate& session, const QStringList& envelope, const QString& prefix)
{
    const auto needing = std::find_if(envelope.cbegin(), envelope.cend(), needsSmtpUtf8);
    if (needing == envelope.cend())
        return;
    session.learnCapabilities(prefix);
    if (offers(session.dialogue->capabilities(), QStringLiteral("SMTPUTF8")))
        return;
    const QString reason = bundleText("SmtpUtf8NotOffered").arg(*needing);
    throw SmtpFailure::refusedForGood(prefix + reason, reason);
}

} // namespace

SmtpSession::SmtpSession()
    : d(std::make_unique<SmtpSessionPrivate>())
{
}

SmtpSession::~SmtpSession()
{
    if (d)
        close();
}

SmtpSession::SmtpSession(SmtpSession&& other) noexcept = default;

SmtpSession& SmtpSession::operator=(SmtpSession&& other) noexcept
{
    if (this != &other) {
        if (d)
            close();
        d = std::move(other.d);
    }
    return *this;
}

void SmtpSession::setActivityHandler(std::function<void()> handler)
{
    d->activity = std::move(handler);
}

void SmtpSession::setStopRequest(std::function<bool()> stopRequested)
{
    d->stopRequested = std::move(stopRequested);
}

bool SmtpSession::isOpen() const
{
    return d->curl != nullptr;
}

CURL* SmtpSession::handle() const
{
    return d->curl.get();
}

SmtpSettings SmtpSession::settings() const
{
    return d->settings;
}

QString SmtpSession::ehloNameInUse() const
{
    return d->ehloNameInUse;
}

QStringList SmtpSession::serverCapabilities() const
{
    return d->dialogue ? d->dialogue->capabilities() : QStringList();
}

bool SmtpSession::serverOffers(const QString& keyword) const
{
    return offers(serverCapabilities(), keyword);
}

QString SmtpSession::libcurlError(CURLcode code) const
{
    return d->libcurlError(code);
}

QString SmtpSession::toString() const
{
    return d->settings.toString(d->curl.get());
}

QString SmtpSessionPrivate::libcurlError(CURLcode code) const
{
    return QStringLiteral("libcurl : (%1)  -> ").arg(static_cast<int>(code)) + curlMessage(code);
}

QString SmtpSessionPrivate::curlMessage(CURLcode code) const
{
    return errorBuffer[0] != '\0' ? QString::fromUtf8(errorBuffer) : QString::fromUtf8(curl_easy_strerror(code));
}

void SmtpSessionPrivate::ensureHandle(const QString& prefix) const
{
    if (!curl)
        fail(prefix, bundleText("UndefinedSessionDescriptor"));
}

void SmtpSession::open(const SmtpSettings& settings, const QString& bearerToken)
{
    // The texts name the class that once opened sessions, as they always have.
    const QString prefix = QStringLiteral("void SmtpConfig::openSession() -> ");
    close();
    d->settings = settings;
    d->bearerToken = bearerToken;
    d->errorBuffer[0] = '\0';
    d->ehloNameInUse.clear();
    d->lastReply.clear();

    d->curl.reset(curl_easy_init());
    if (!d->curl)
        fail(prefix,
             bundleText("CurlFunctionFailure")
                 .arg(QStringLiteral("curl_easy_init()"), QStringLiteral("_pCurl == nullptr")));

    SmtpSessionPrivate& session = *d;
    try {
        // libcurlError reads the buffer being set: this failure names the test instead.
        if (curl_easy_setopt(session.curl.get(), CURLOPT_ERRORBUFFER, session.errorBuffer) != CURLE_OK)
            fail(prefix,
                 bundleText("CurlFunctionFailure")
                     .arg(QStringLiteral("curl_easy_setopt(_pCurl, CURLOPT_ERRORBUFFER, _errorbuffer)"),
                          QStringLiteral("res != CURLE_OK")));

        // The dialogue's debug function sees every command and reply, for
        // the waits and the failures, and hands them to the trace of the
        // mode; libcurl calls a debug function in verbose mode only. Without
        // a trace it keeps nothing but the last command and reply.
        const int stall = settings.stallTimeout();
        const int finalWait =
            stall <= 0 || settings.finalReplyTimeout() <= 0 ? 0 : std::max(stall, settings.finalReplyTimeout());
        session.dialogue =
            std::make_unique<SmtpDialogue>(session.curl.get(), settings.verboseMode(),
                                           SmtpDialogue::Waits{SmtpSettings::ConnectTimeout, stall, finalWait},
                                           session.activity, session.stopRequested);
        setCurlOption(session, CURLOPT_VERBOSE, 1L, prefix, "curl_easy_setopt(_pCurl, CURLOPT_VERBOSE, 1L)");
        setCurlOption(session, CURLOPT_DEBUGFUNCTION, SmtpDialogue::debugFunction, prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_DEBUGFUNCTION, SmtpDialogue::debugFunction)");
        setCurlOption(session, CURLOPT_DEBUGDATA, session.dialogue.get(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_DEBUGDATA, _dialogue)");
        // The waits of RFC 5321 section 4.5.3.2, kept by the progress
        // function, which libcurl calls about once a second.
        setCurlOption(session, CURLOPT_NOPROGRESS, 0L, prefix, "curl_easy_setopt(_pCurl, CURLOPT_NOPROGRESS, 0L)");
        setCurlOption(session, CURLOPT_XFERINFOFUNCTION, SmtpDialogue::progressFunction, prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_XFERINFOFUNCTION, SmtpDialogue::progressFunction)");
        setCurlOption(session, CURLOPT_XFERINFODATA, session.dialogue.get(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_XFERINFODATA, _dialogue)");
        // The sockets, for how much of the message data the server has read.
        setCurlOption(session, CURLOPT_SOCKOPTFUNCTION, SmtpDialogue::socketFunction, prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_SOCKOPTFUNCTION, SmtpDialogue::socketFunction)");
        setCurlOption(session, CURLOPT_SOCKOPTDATA, session.dialogue.get(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_SOCKOPTDATA, _dialogue)");
        // Sessions run on several threads: no signal handlers, no alarm()
        // (the threaded resolver keeps its wait without one). A write on a
        // connection the server closed fails with EPIPE only where the
        // thread blocks SIGPIPE, as the program's session threads do.
        setCurlOption(session, CURLOPT_NOSIGNAL, 1L, prefix, "curl_easy_setopt(_pCurl, CURLOPT_NOSIGNAL, 1L)");
        // libcurl's own limits stay behind them: one covers the whole opening
        // (connection, TLS, greeting, EHLO, STARTTLS, AUTH), whose steps have
        // a wait each; the other covers every reply, the final one included.
        setCurlOption(session, CURLOPT_CONNECTTIMEOUT, backstop(0), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_CONNECTTIMEOUT, backstop)");
        setCurlOption(session, CURLOPT_SERVER_RESPONSE_TIMEOUT, backstop(std::max(finalWait, stall)), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_SERVER_RESPONSE_TIMEOUT, backstop)");

        session.initSmtpUrl();
        session.initEncryption();
        if (settings.authenticationMode() != EmailAuthMode::none)
            session.initAuthentication();
        session.initSender();
    } catch (Exception&) {
        close();
        throw;
    }
}

void SmtpSession::close()
{
    d->curl.reset();
    d->dialogue.reset();
}

SmtpSession::Reply SmtpSession::send(const SmtpEnvelope& envelope, const QByteArray& bytes)
{
    // The texts name the function that once did this, as they always have.
    d->send(envelope, bytes,
            QStringLiteral("EmailHelper::sendSmtp(CURL*, const QByteArray&, const QString&, const QStringList&) -> "));
    return Reply{d->lastReply.left(3).toInt(), d->lastReply};
}

void SmtpSessionPrivate::send(const SmtpEnvelope& envelope, const QByteArray& eml, const QString& prefix)
{
    ensureHandle(prefix);

    QStringList addresses;
    addresses.reserve(envelope.recipients.size() + 1);
    for (const QString& address : QStringList{envelope.sender} + envelope.recipients)
        addresses.append(envelopeForm(address));
    checkEnvelopeCharset(*this, addresses, prefix);

    const QByteArray resentFromBuffer = QStringLiteral("<%1>").arg(addresses.first()).toUtf8();
    SlistPtr pRcpts;
    for (const QString& recipient : addresses.mid(1)) {
        const QByteArray address = QStringLiteral("<%1>").arg(recipient).toUtf8();
        curl_slist* appended = curl_slist_append(pRcpts.get(), address.constData());
        if (!appended)
            throw std::bad_alloc();
        if (!pRcpts)
            pRcpts.reset(appended);
    }
    // libcurl reads the bytes straight from the caller's array.
    Upload payload{{&eml, 0}, dialogue.get()};

    setCurlOption(*this, CURLOPT_MAIL_FROM, resentFromBuffer.constData(), prefix,
                  "curl_easy_setopt(pCurl, CURLOPT_MAIL_FROM, resentFromBuffer.constData()");
    setCurlOption(*this, CURLOPT_MAIL_RCPT, pRcpts.get(), prefix, "curl_easy_setopt(pCurl, CURLOPT_MAIL_RCPT, pRcpts)");
    // The call texts name readCallback, which does the reading, as they
    // always have.
    setCurlOption(*this, CURLOPT_READFUNCTION, uploadCallback, prefix,
                  "curl_easy_setopt(pCurl, CURLOPT_READFUNCTION, readCallback)");
    setCurlOption(*this, CURLOPT_READDATA, &payload, prefix, "curl_easy_setopt(pCurl, CURLOPT_READDATA, &payload)");
    setCurlOption(*this, CURLOPT_UPLOAD, 1L, prefix, "curl_easy_setopt(pCurl, CURLOPT_UPLOAD, 1L)");
    setCurlOption(*this, CURLOPT_INFILESIZE_LARGE, announcedSize(eml), prefix,
                  "curl_easy_setopt(pCurl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(eml.size()))");
    perform(prefix);
}

void SmtpSessionPrivate::learnCapabilities(const QString& prefix)
{
    ensureHandle(prefix);
    // The server's extensions are known once the connection is open; a NOOP
    // opens it when they are not.
    if (!dialogue->capabilities().isEmpty())
        return;
    setCurlOption(*this, CURLOPT_UPLOAD, 0L, prefix, "curl_easy_setopt(pCurl, CURLOPT_UPLOAD, 0L)");
    setCurlOption(*this, CURLOPT_MAIL_RCPT, static_cast<curl_slist*>(nullptr), prefix,
                  "curl_easy_setopt(pCurl, CURLOPT_MAIL_RCPT, nullptr)");
    setCurlOption(*this, CURLOPT_CUSTOMREQUEST, "NOOP", prefix,
                  "curl_easy_setopt(pCurl, CURLOPT_CUSTOMREQUEST, \"NOOP\")");
    setCurlOption(*this, CURLOPT_WRITEFUNCTION, discardReply, prefix,
                  "curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, discardReply)");
    try {
        perform(prefix);
    } catch (...) {
        // The next transfer is a message's, even after a failure.
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, nullptr);
        throw;
    }
    setCurlOption(*this, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr), prefix,
                  "curl_easy_setopt(pCurl, CURLOPT_CUSTOMREQUEST, nullptr)");
}

void SmtpSessionPrivate::checkEightBitOffered(const QString& prefix)
{
    learnCapabilities(prefix);
    if (!offers(dialogue->capabilities(), QStringLiteral("8BITMIME")))
        fail(prefix, bundleText("EightBitNot8BitMime"));
}

void SmtpSession::checkEightBitOffered()
{
    // The texts name the function that did this first, as send()'s do.
    d->checkEightBitOffered(QStringLiteral("void EmailHelper::checkEightBitOffered(SmtpConfig&) -> "));
}

QString SmtpSessionPrivate::loginNotOfferedText(const SmtpDialogue::Failure& failure) const
{
    return bundleText("LoginNotOffered")
        .arg(saslName(settings.authenticationMode()),
             failure.offeredLogins.isEmpty() ? bundleText("None") : failure.offeredLogins.join(QLatin1Char(' ')));
}

void SmtpSessionPrivate::beginTransfer()
{
    dialogue->begin();
    errorBuffer[0] = '\0';
    lastReply.clear();
}

void SmtpSessionPrivate::setErrorText(const QString& text)
{
    qstrncpy(errorBuffer, text.toUtf8().constData(), sizeof errorBuffer);
}

void SmtpSessionPrivate::perform(const QString& prefix)
{
    ensureHandle(prefix);
    beginTransfer();
    // Not a byte to the server once a stop is requested.
    const bool stoppedBefore = dialogue->stopRequested();
    CURLcode code = stoppedBefore ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(curl.get());
    if (code == CURLE_OK) {
        lastReply = dialogue->finalReply();
        return;
    }

    SmtpDialogue::Failure failure = dialogue->failure(code);
    if (stoppedBefore)
        failure.scope = SmtpFailure::Stopped;
    else
        abandonConnection();
    // To libcurl, its progress function ended the transfer: the failure
    // says why.
    if (failure.scope == SmtpFailure::Stopped) {
        code = CURLE_ABORTED_BY_CALLBACK;
        setErrorText(bundleText("TransferStopped"));
    } else if (!failure.timeoutText.isEmpty()) {
        code = CURLE_OPERATION_TIMEDOUT;
        setErrorText(failure.timeoutText);
    } else if (failure.loginNotOffered) {
        setErrorText(loginNotOfferedText(failure));
    } else if (failure.replyCode != 0 && failure.command == ".") {
        // libcurl calls any refusal of the data a weird reply.
        setErrorText(bundleText("RefusedAfterData"));
    }
    QString message =
        prefix + bundleText("CurlFunctionFailure").arg(QStringLiteral("curl_easy_perform(pCurl)"), libcurlError(code));
    QString reason = curlMessage(code);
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

void SmtpSessionPrivate::abandonConnection()
{
    // libcurl keeps the connection of a transfer that failed after its data
    // for the next transfer. Shut down, libcurl finds it dead and closes it
    // without a QUIT that could wait, then connects anew.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl.get(), CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD)
        ::shutdown(socket, SHUT_RDWR);
}

void SmtpSessionPrivate::initSmtpUrl()
{
    // Deliberately named buildSmtpUrl (see Exception.h).
    const QString prefix = QStringLiteral("void SmtpConfig::buildSmtpUrl(CURL*) -> ");
    ensureHandle(prefix);
    const QString format = settings.transport() == EmailTransport::submission ? QStringLiteral("smtps://%1:%2/")
                                                                              : QStringLiteral("smtp://%1:%2/");
    // An IPv6 literal goes between brackets (RFC 3986 section 3.2.2), its
    // zone after "%25".
    QString host = settings.host();
    if (QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + QString(host).replace(QLatin1Char('%'), QLatin1String("%25")) + QLatin1Char(']');
    // libcurl takes the EHLO name from the path, percent-decoded; without
    // one it sends the short host name, which strict servers refuse.
    ehloNameInUse = settings.ehloName().isEmpty() ? SmtpConfig::defaultEhloName(settings.host(), settings.port())
                                                  : settings.ehloName();
    const QByteArray url =
        format.arg(host, QString::number(settings.port())).toUtf8() + QUrl::toPercentEncoding(ehloNameInUse);
    setCurlOption(*this, CURLOPT_URL, url.constData(), prefix, "curl_easy_setopt(CURLOPT_URL)");
}

void SmtpSessionPrivate::initEncryption()
{
    // Deliberately named setEncryption (see Exception.h).
    const QString prefix =
        QStringLiteral("void SmtpConfig::setEncryption(CURL*, bool, const QString&, const QString&) -> ");
    ensureHandle(prefix);
    if (settings.transport() == EmailTransport::clear)
        return;

    setCurlOption(*this, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL), prefix,
                  "curl_easy_setopt(_pCurl, CURLOPT_USE_SSL, CURLUSESSL_ALL)");
    // The failure texts of the two paths lack their closing parenthesis as
    // the reports have always shown them.
    if (!settings.caDirCerts().isNull()) {
        const QByteArray buffer = settings.caDirCerts().toUtf8();
        setCurlOption(*this, CURLOPT_CAPATH, buffer.constData(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_CAPATH, buffer.constData()");
    }
    if (!settings.caCertFile().isNull()) {
        const QByteArray buffer = settings.caCertFile().toUtf8();
        setCurlOption(*this, CURLOPT_CAINFO, buffer.constData(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_CAINFO, buffer.constData()");
    }
    const long ok = settings.isCertVerified() ? 1L : 0L;
    setCurlOption(*this, CURLOPT_SSL_VERIFYPEER, ok, prefix, "curl_easy_setopt(_pCurl, CURLOPT_SSL_VERIFYPEER, ok)");
    setCurlOption(*this, CURLOPT_SSL_VERIFYHOST, ok, prefix, "curl_easy_setopt(_pCurl, CURLOPT_SSL_VERIFYHOST, ok)");
}

void SmtpSessionPrivate::initAuthentication()
{
    const QString prefix = QStringLiteral("void SmtpConfig::initAuthentication() -> ");
    ensureHandle(prefix);
    if (!hasCredentials())
        return;

    // libcurl copies every string option: the buffer can be reused.
    const EmailAuthMode::AuthMode mode = settings.authenticationMode();
    QByteArray buffer = settings.user().toUtf8();
    setCurlOption(*this, CURLOPT_USERNAME, buffer.constData(), prefix,
                  "curl_easy_setopt(_pCurl, CURLOPT_USERNAME, buffer.constData())");
    if (SmtpSettings::usesBearerToken(mode)) {
        // libcurl builds the initial response: XOAUTH2's user and token, or
        // OAUTHBEARER's (RFC 7628 section 3.1) with the server's host and port.
        buffer = bearerToken.toUtf8();
        setCurlOption(*this, CURLOPT_XOAUTH2_BEARER, buffer.constData(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_XOAUTH2_BEARER, buffer.constData())");
    } else {
        buffer = settings.password().toUtf8();
        setCurlOption(*this, CURLOPT_PASSWORD, buffer.constData(), prefix,
                      "curl_easy_setopt(_pCurl, CURLOPT_PASSWORD, buffer.constData())");
    }
    buffer = QStringLiteral("AUTH=%1").arg(saslName(mode)).toUtf8();
    setCurlOption(*this, CURLOPT_LOGIN_OPTIONS, buffer.constData(), prefix,
                  "curl_easy_setopt(_pCurl, CURLOPT_LOGIN_OPTIONS, buffer.constData())");
}

void SmtpSessionPrivate::initSender()
{
    const QString prefix = QStringLiteral("void SmtpConfig::initSender() -> ");
    ensureHandle(prefix);
    const FullEmailAddress sender = settings.sender();
    if (!sender.isFullEmailValid())
        fail(prefix, bundleText("UndefinedFromAddress"));
    const QByteArray buffer = QStringLiteral("<%1>").arg(sender.email()).toUtf8();
    setCurlOption(*this, CURLOPT_MAIL_FROM, buffer.constData(), prefix,
                  "curl_easy_setopt(_pCurl, CURLOPT_MAIL_FROM, buffer.constData())");
}
