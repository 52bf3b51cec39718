#include "SmtpServerCheck.h"

#include "SmtpConfig_p.h"
#include "SmtpDialogue_p.h"
#include "TarnlinkUtil_p.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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

// Ends the session with QUIT and waits a moment for its reply (RFC 5321
// section 4.1.1.10): libcurl leaves a connection made with CONNECT_ONLY to
// its user, and closes it without a word.
void quit(CURL* handle)
{
    using Clock = std::chrono::steady_clock;
    // The reply ends a session that did its work: not worth a long wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
        return;
    const auto ready = [&](short events) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wanted = {socket, events, 0};
        return left > 0 && ::poll(&wanted, 1, int(left)) > 0;
    };

    static const char command[] = "QUIT\r\n";
    size_t sent = 0;
    while (sent < sizeof command - 1) {
        size_t count = 0;
        const CURLcode code = curl_easy_send(handle, command + sent, sizeof command - 1 - sent, &count);
        if (code == CURLE_AGAIN) {
            if (!ready(POLLOUT))
                return;
        } else if (code != CURLE_OK) {
            return;
        }
        sent += count;
    }
    QByteArray reply;
    while (!replyComplete(reply)) {
        char buffer[512];
        size_t count = 0;
        const CURLcode code = curl_easy_recv(handle, buffer, sizeof buffer, &count);
        if (code == CURLE_AGAIN) {
            if (!ready(POLLIN))
                return;
        } else if (code != CURLE_OK || count == 0) {
            return;
        } else {
            reply.append(buffer, qsizetype(count));
        }
    }
}

} // namespace

SmtpServerCheck SmtpServerCheck::run(const SmtpConfig& settings)
{
    const QString prefix = QStringLiteral("SmtpServerCheck SmtpServerCheck::run(const SmtpConfig&) -> ");
    SmtpServerCheck check;
    SmtpConfig session(settings);
    SmtpConfigPrivate& run = SmtpConfigPrivate::of(session);
    // The TLS session can be read only while the transfer runs: at each
    // reply, once the handshake is done.
    session.setActivityHandler([&check, &session, previous = SmtpConfigPrivate::of(settings).settings.activity] {
        check.readTls(session.curl());
        if (previous)
            previous();
    });
    session.openSession();
    // libcurl stops once connected: greeting, EHLO, STARTTLS, EHLO again
    // and AUTH, but no MAIL.
    setCurlOption(session, CURLOPT_CONNECT_ONLY, 1L, prefix, "curl_easy_setopt(_pCurl, CURLOPT_CONNECT_ONLY, 1L)");
    run.beginTransfer();
    const CURLcode code = curl_easy_perform(session.curl());

    const SmtpDialogue::Opening opening = run.dialogue->opening();
    check.m_greeting = opening.greeting;
    check.m_capabilities = opening.capabilities;
    check.m_loginMechanism = opening.loginMechanism;
    const bool loginWanted = run.hasCredentials();
    if (code != CURLE_OK) {
        // libcurl has closed the connection.
        check.m_failure = plainFailure(code, run.dialogue->failure(code), run.curlMessage(code));
    } else {
        // libcurl goes on without a login when the server offers none.
        if (loginWanted && check.m_loginMechanism.isEmpty())
            check.m_failure = bundleText("CheckNoLogin");
        quit(session.curl());
    }
    session.closeSession();
    return check;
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
