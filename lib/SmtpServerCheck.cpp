#include "SmtpServerCheck.h"

#include "Idna_p.h"
#include "SmtpConfig_p.h"
#include "SmtpDialogue_p.h"
#include "SmtpSession_p.h"
#include "TarnlinkUtil_p.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

#include <poll.h>

using TarnlinkUtil::bundleText;
using TarnlinkUtil::setCurlOption;

namespace {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// A distinguished name in the string form of RFC 4514 ("CN=localhost,O=Example").
QString nameText(const X509_NAME* name)
{
    const std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0)
        return QString();
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QString::fromUtf8(data, size);
}

QDateTime utcTime(const ASN1_TIME* time)
{
    std::tm parts = {};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return QDateTime();
    return QDateTime(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                     QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
}

// Why the session failed, in the words of the step that failed: the server's
// reply when it refused, libcurl's account of the connection or of TLS
// otherwise, or the wait that ran out.
QString plainFailure(CURLcode code, const SmtpDialogue::Failure& failure, const QString& curlText)
{
    if (!failure.timeoutText.isEmpty())
        return failure.timeoutText;
    const QString reply = QStringLiteral("%1 %2").arg(failure.replyCode).arg(failure.replyText).trimmed();
    const QString command = QString::fromLatin1(failure.command);
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return bundleText("CheckNoConnection").arg(curlText);
    case CURLE_PEER_FAILED_VERIFICATION:
        return bundleText("CheckCertificateRefused").arg(curlText);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CERTPROBLEM:
        return bundleText("CheckTlsFailed").arg(curlText);
    case CURLE_USE_SSL_FAILED:
        if (failure.replyCode == 0)
            return bundleText("CheckNoStartTls");
        break;
    case CURLE_LOGIN_DENIED:
        return failure.replyCode != 0 ? bundleText("CheckLoginRefused").arg(reply)
                                      : bundleText("CheckLoginFailed").arg(curlText);
    default:
        break;
    }
    if (failure.replyCode != 0) {
        return command.isEmpty() ? bundleText("CheckConnectionRefused").arg(reply)
                                 : bundleText("CheckCommandRefused").arg(command, reply);
    }
    return bundleText("CheckSessionFailed").arg(curlText);
}

// Whether bytes end with the last line of a reply: a code, a blank and a
// line end (RFC 5321 section 4.2.1).
bool replyComplete(const QByteArray& bytes)
{
    if (!bytes.endsWith('\n'))
        return false;
    const qsizetype start = bytes.lastIndexOf('\n', bytes.size() - 2) + 1;
    return bytes.size() - start >= 4 && bytes.at(start + 3) != '-';
}

// The connection that libcurl leaves to its user after CONNECT_ONLY: a
// command, then its whole reply, within a wait. The session's dialogue sees
// both, for its trace, as it sees what libcurl says.
class Channel
{
public:
    enum class Outcome { Replied, TimedOut, Closed };

    Channel(CURL* handle, SmtpDialogue& dialogue)
        : m_handle(handle)
        , m_dialogue(dialogue)
    {
        if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &m_socket) != CURLE_OK)
            m_socket = CURL_SOCKET_BAD;
    }

    // Sends command (without its line end) and reads the lines of the reply
    // into reply, waiting at most seconds (no limit for 0 or less).
    Outcome exchange(const QByteArray& command, int seconds, QStringList& reply)
    {
        reply.clear();
        if (m_socket == CURL_SOCKET_BAD)
            return Outcome::Closed;
        m_deadline = Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 24 * 3600);
        QByteArray line = command + "\r\n";
        m_dialogue.debugFunction(m_handle, CURLINFO_HEADER_OUT, line.data(), size_t(line.size()), &m_dialogue);
        for (size_t sent = 0; sent < size_t(line.size());) {
            size_t count = 0;
            const CURLcode code = curl_easy_send(m_handle, line.constData() + sent, size_t(line.size()) - sent, &count);
            if (code == CURLE_AGAIN) {
                if (!ready(POLLOUT))
                    return Outcome::TimedOut;
            } else if (code != CURLE_OK) {
                return Outcome::Closed;
            }
            sent += count;
        }
        QByteArray bytes;
        while (!replyComplete(bytes)) {
            char buffer[1024];
            size_t count = 0;
            const CURLcode code = curl_easy_recv(m_handle, buffer, sizeof buffer, &count);
            if (code == CURLE_AGAIN) {
                if (!ready(POLLIN))
                    return Outcome::TimedOut;
            } else if (code != CURLE_OK || count == 0) {
                return Outcome::Closed;
            } else {
                bytes.append(buffer, qsizetype(count));
            }
        }
        for (QByteArray& received : bytes.split('\n')) {
            if (received.isEmpty())
                continue;
            received += '\n';
            m_dialogue.debugFunction(m_handle, CURLINFO_HEADER_IN, received.data(), size_t(received.size()),
                                     &m_dialogue);
            reply.append(QString::fromUtf8(received.trimmed()));
        }
        return Outcome::Replied;
    }

private:
    using Clock = std::chrono::steady_clock;

    bool ready(short events) const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
        pollfd wanted = {m_socket, events, 0};
        return left > 0 && ::poll(&wanted, 1, int(std::min<qint64>(left, 1000 * 1000))) > 0;
    }

    CURL* m_handle;
    SmtpDialogue& m_dialogue;
    curl_socket_t m_socket = CURL_SOCKET_BAD;
    Clock::time_point m_deadline;
};

bool isAscii(const QString& text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

// An address as libcurl writes it in the envelope: between angle brackets,
// a domain of other than ASCII in its ASCII form (RFC 5891).
QByteArray envelopePath(const QString& address)
{
    return '<' + Idna::asciiDomainAddress(address).toUtf8() + '>';
}

// A reply's code and the texts of its lines, as the failures of a delivery
// give it.
QString replyText(const QStringList& reply)
{
    QStringList texts;
    for (const QString& line : reply) {
        const QString text = line.mid(4).trimmed();
        if (!text.isEmpty())
            texts.append(text);
    }
    return QStringLiteral("%1 %2").arg(reply.last().left(3), texts.join(QLatin1Char(' '))).trimmed();
}

// A reply that refuses: 4xx or 5xx (RFC 5321 section 4.2.1).
bool isRefusal(const QStringList& reply)
{
    const int code = reply.isEmpty() ? 0 : reply.last().left(3).toInt();
    return code >= 400;
}

} // namespace

SmtpServerCheck SmtpServerCheck::run(const SmtpConfig& config, const QStringList& recipients)
{
    const SmtpConfigPrivate& held = SmtpConfigPrivate::of(config);
    return run(held.settings, held.bearerToken, recipients, held.activity);
}

SmtpServerCheck SmtpServerCheck::run(const SmtpSettings& settings, const QString& bearerToken,
                                     const QStringList& recipients, const std::function<void()>& activity)
{
    const QString prefix =
        QStringLiteral("SmtpServerCheck SmtpServerCheck::run(const SmtpConfig&, const QStringList&) -> ");
    SmtpServerCheck check;
    SmtpSession session;
    SmtpSessionPrivate& run = SmtpSessionPrivate::of(session);
    // The TLS session can be read only while the transfer runs: at each
    // reply, once the handshake is done.
    session.setActivityHandler([&check, &run, activity] {
        check.readTls(run.curl.get());
        if (activity)
            activity();
    });
    session.open(settings, bearerToken);
    // libcurl stops once connected: greeting, EHLO, STARTTLS, EHLO again
    // and AUTH, but no MAIL.
    setCurlOption(run, CURLOPT_CONNECT_ONLY, 1L, prefix, "curl_easy_setopt(_pCurl, CURLOPT_CONNECT_ONLY, 1L)");
    run.beginTransfer();
    const CURLcode code = curl_easy_perform(session.handle());

    check.m_ehloName = session.ehloNameInUse();
    const SmtpDialogue::Opening opening = run.dialogue->opening();
    check.m_greeting = opening.greeting;
    check.m_capabilities = opening.capabilities;
    check.m_loginMechanism = opening.loginMechanism;
    const bool loginWanted = run.hasCredentials();
    if (code != CURLE_OK) {
        // libcurl has closed the connection.
        const SmtpDialogue::Failure failure = run.dialogue->failure(code);
        check.m_failure = failure.loginNotOffered ? run.loginNotOfferedText(failure)
                                                  : plainFailure(code, failure, run.curlMessage(code));
    } else {
        // libcurl goes on without a login when the server offers none.
        bool open = true;
        if (loginWanted && check.m_loginMechanism.isEmpty())
            check.m_failure = bundleText("CheckNoLogin");
        else
            open = check.tryTransaction(session.handle(), *run.dialogue, settings, recipients);
        // libcurl closes a connection made with CONNECT_ONLY without a
        // word: QUIT ends the session (RFC 5321 section 4.1.1.10), its reply
        // not worth a long wait.
        QStringList reply;
        if (open)
            Channel(session.handle(), *run.dialogue).exchange("QUIT", 10, reply);
    }
    session.close();
    return check;
}

bool SmtpServerCheck::tryTransaction(CURL* handle, SmtpDialogue& dialogue, const SmtpSettings& settings,
                                     const QStringList& recipients)
{
    Channel channel(handle, dialogue);
    // As libcurl announces it: when the server takes it and an address
    // needs it (RFC 6531 section 3.4).
    const bool anyNonAscii = !isAscii(settings.sender().email())
        || std::any_of(recipients.cbegin(), recipients.cend(), [](const QString& r) { return !isAscii(r); });
    const bool utf8 =
        anyNonAscii && std::any_of(m_capabilities.cbegin(), m_capabilities.cend(), [](const QString& capability) {
            return capability.compare(QLatin1String("SMTPUTF8"), Qt::CaseInsensitive) == 0;
        });

    // Whether the session goes on after command.
    const auto send = [&](const QByteArray& command) {
        Exchange exchange{QString::fromUtf8(command), {}};
        const Channel::Outcome outcome = channel.exchange(command, settings.stallTimeout(), exchange.reply);
        m_transaction.append(exchange);
        if (outcome != Channel::Outcome::Replied) {
            if (m_failure.isEmpty()) {
                m_failure = outcome == Channel::Outcome::TimedOut
                    ? bundleText("ReplyTimedOut")
                          .arg(QString::fromLatin1(command.left(4)), QString::number(settings.stallTimeout()))
                    : bundleText("CheckConnectionLost").arg(exchange.command);
            }
            return false;
        }
        if (isRefusal(exchange.reply) && m_failure.isEmpty())
            m_failure = bundleText("CheckCommandRefused").arg(exchange.command, replyText(exchange.reply));
        // The server closes the connection (RFC 5321 section 3.8).
        return !exchange.reply.last().startsWith(QLatin1String("421"));
    };

    if (!send("MAIL FROM:" + envelopePath(settings.sender().email()) + (utf8 ? " SMTPUTF8" : "")))
        return false;
    // Without a recipient, a cycle could send nothing: the check does not
    // say the server can be used.
    if (recipients.isEmpty() && m_failure.isEmpty())
        m_failure = bundleText("CheckNoRecipient");
    // After a refused MAIL, a RCPT would only be refused for want of one.
    if (!isRefusal(m_transaction.last().reply)) {
        for (const QString& recipient : recipients) {
            if (!send("RCPT TO:" + envelopePath(recipient)))
                return false;
        }
    }
    return send("RSET");
}

void SmtpServerCheck::readTls(CURL* handle)
{
    if (!m_tlsVersion.isEmpty() || !handle)
        return;
    const curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info
        || info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
        return;
    auto* ssl = static_cast<SSL*>(info->internals);
    // Before STARTTLS's handshake, or during it.
    if (!SSL_is_init_finished(ssl))
        return;
    m_tlsVersion = QString::fromLatin1(SSL_get_version(ssl));
    m_tlsCipher = QString::fromLatin1(SSL_get_cipher_name(ssl));
    const std::unique_ptr<X509, X509Deleter> certificate(SSL_get1_peer_certificate(ssl));
    if (!certificate)
        return;
    m_certificateSubject = nameText(X509_get_subject_name(certificate.get()));
    m_certificateIssuer = nameText(X509_get_issuer_name(certificate.get()));
    m_certificateExpiry = utcTime(X509_get0_notAfter(certificate.get()));
    // With the check off, OpenSSL still tells what it would have said.
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK)
        m_certificateProblem = QString::fromUtf8(X509_verify_cert_error_string(verdict));
}
