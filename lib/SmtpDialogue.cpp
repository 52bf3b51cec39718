#include "SmtpDialogue_p.h"

#include "TarnlinkUtil_p.h"
#include "callbacks_p.h"

#include <Text.h>

#include <algorithm>
#include <thread>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

using TarnlinkUtil::bundleText;

namespace {

// The commands of a mail transaction (RFC 5321 section 3.3), "." standing for
// the end of the message data: a refusal there is a refusal of the message.
bool isTransactionCommand(const QByteArray& command)
{
    return command == "MAIL" || command == "RCPT" || command == "DATA" || command == ".";
}

// The step of the dialogue that a command opens; "." stands for the end of
// the message data, whose reply comes after the data.
SmtpFailure::Phase phaseOf(const QByteArray& command)
{
    if (command == "STARTTLS")
        return SmtpFailure::Tls;
    if (command == "AUTH")
        return SmtpFailure::Login;
    if (command == "MAIL")
        return SmtpFailure::Mail;
    if (command == "RCPT")
        return SmtpFailure::Rcpt;
    if (command == "DATA")
        return SmtpFailure::Data;
    if (command == ".")
        return SmtpFailure::AfterData;
    return SmtpFailure::Connect;
}

// The port of a socket's local end, 0 when it has none.
long localPort(int descriptor)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

QByteArray withoutLineEnd(const char* data, size_t size)
{
    QByteArray line(data, static_cast<qsizetype>(size));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

} // namespace

bool SmtpDialogue::isCommand(const QByteArray& word)
{
    static const char* const verbs[] = {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA",
                                        "BDAT", "RSET", "VRFY",     "EXPN", "HELP", "NOOP", "QUIT"};
    return std::any_of(std::begin(verbs), std::end(verbs), [&word](const char* verb) { return word == verb; });
}

SmtpDialogue::SmtpDialogue(CURL* handle, verboseMode trace, const Waits& waits, std::function<void()> activity,
                           std::function<bool()> stopRequested)
    : m_handle(handle)
    , m_trace(trace)
    , m_waits(waits)
    , m_activity(std::move(activity))
    , m_stop(std::move(stopRequested))
{
    begin();
}

void SmtpDialogue::begin()
{
    m_command.clear();
    m_quitting = false;
    m_replyComplete = false;
    m_replyCode = 0;
    m_replyText.clear();
    m_replyTo.clear();
    m_timeoutText.clear();
    m_uploaded = 0;
    m_queued = 0;
    m_dataEnded = false;
    m_stopped = false;
    m_finalReply.clear();
    m_inReply = false;
    m_authMechanism.clear();
    m_ehloLines.clear();
    m_opening = Opening();
    enter(Phase::Connecting);
}

void SmtpDialogue::enter(Phase phase)
{
    m_phase = phase;
    m_since = Clock::now();
}

SmtpDialogue::Failure SmtpDialogue::failure(CURLcode code) const
{
    Failure failure;
    // Without a reply, the step waited for: after the 354 the data goes,
    // and only once its end has gone is a reply to it awaited.
    failure.phase = m_command == "." && !m_dataEnded ? SmtpFailure::Data : phaseOf(m_command);
    if (m_stopped) {
        failure.scope = SmtpFailure::Stopped;
        return failure;
    }
    if (!m_timeoutText.isEmpty()) {
        failure.timeoutText = m_timeoutText;
        return failure;
    }
    // No AUTH sent, yet the login failed: the server's AUTH line (RFC 4954
    // section 3) names none of the mechanisms libcurl was allowed.
    if (code == CURLE_LOGIN_DENIED && m_authMechanism.isEmpty() && !m_capabilities.isEmpty()) {
        failure.loginNotOffered = true;
        for (const QString& capability : m_capabilities) {
            const QStringList words = capability.simplified().split(QLatin1Char(' '));
            if (words.first().compare(QLatin1String("AUTH"), Qt::CaseInsensitive) == 0)
                failure.offeredLogins += words.mid(1);
        }
        return failure;
    }
    // A login that libcurl gave up on a challenge: XOAUTH2 and OAUTHBEARER
    // servers refuse a token with a challenge that holds their error in
    // JSON (RFC 7628 section 3.2.2), before their 535.
    const bool refusingChallenge = code == CURLE_LOGIN_DENIED && m_replyComplete && m_replyCode == 334
        && m_replyTo == "AUTH" && !m_replyText.isEmpty();
    // Only a refusing reply to the last command counts: a 354 followed by a
    // drop, or a reply that never came, is a failure of the connection.
    if (!m_replyComplete || (m_replyCode < 400 && !refusingChallenge))
        return failure;
    failure.replyCode = m_replyCode;
    failure.replyText = QString::fromUtf8(m_replyText);
    if (refusingChallenge) {
        // The challenge is base64 (RFC 4954 section 4).
        const QByteArray::FromBase64Result decoded =
            QByteArray::fromBase64Encoding(m_replyText, QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            failure.replyText = Text::oneLine(QString::fromUtf8(decoded.decoded));
    }
    failure.command = m_replyTo;
    failure.phase = phaseOf(m_replyTo);
    // 421: the server is closing the channel (RFC 5321 section 3.8); 530: it
    // wants authentication first (RFC 4954 section 6). Every later message
    // would meet the same reply.
    const bool sessionWide = m_replyCode == 421 || m_replyCode == 530;
    failure.scope = isTransactionCommand(m_replyTo) && !sessionWide ? SmtpFailure::Message : SmtpFailure::Session;
    return failure;
}

void SmtpDialogue::sent(const char* data, size_t size)
{
    if (m_quitting)
        return;
    const QByteArray line = withoutLineEnd(data, size);
    const qsizetype blank = line.indexOf(' ');
    const QByteArray verb = (blank < 0 ? line : line.left(blank)).toUpper();
    // What QUIT gets back says nothing about the transfer.
    if (verb == "QUIT") {
        m_quitting = true;
        return;
    }
    if (isCommand(verb))
        m_command = verb;
    // The mechanism only: what follows it is the credentials.
    if (verb == "AUTH" && blank >= 0)
        m_authMechanism = line.mid(blank + 1).split(' ').first().toUpper();
    m_replyComplete = false;
    m_replyCode = 0;
    m_replyText.clear();
    enter(Phase::Waiting);
}

void SmtpDialogue::received(const char* data, size_t size)
{
    if (m_quitting)
        return;
    // One line per call: "250-text" continues a reply, "250 text" ends it
    // (RFC 5321 section 4.2.1).
    const QByteArray line = withoutLineEnd(data, size);
    if (m_replyComplete) {
        m_replyComplete = false;
        m_replyText.clear();
    }
    const QByteArray text = line.mid(4).trimmed();
    if (!text.isEmpty()) {
        if (!m_replyText.isEmpty())
            m_replyText += ' ';
        m_replyText += text;
    }
    if (m_command == "EHLO") {
        if (!m_inReply)
            m_ehloLines.clear();
        m_ehloLines.append(QString::fromUtf8(text));
    }
    if (m_activity)
        m_activity();
    m_inReply = line.size() > 3 && line.at(3) == '-';
    if (m_inReply)
        return;
    m_replyComplete = true;
    m_replyCode = line.left(3).toInt();
    m_replyTo = m_command;
    recordOpening();
    if (m_replyTo == "." && m_replyCode >= 200 && m_replyCode < 300)
        m_finalReply = QStringLiteral("%1 %2").arg(m_replyCode).arg(QString::fromUtf8(m_replyText)).trimmed();
    if (m_replyCode == 354) {
        // The next reply answers the end of the data, however soon it comes.
        m_command = ".";
        m_uploaded = 0;
        enter(Phase::Sending);
    } else {
        enter(Phase::Waiting);
    }
}

void SmtpDialogue::recordOpening()
{
    if (m_replyTo.isEmpty()) {
        m_opening.greeting = QStringLiteral("%1 %2").arg(m_replyCode).arg(QString::fromUtf8(m_replyText)).trimmed();
    } else if (m_replyTo == "EHLO" && m_replyCode == 250) {
        // The first line greets; each other line is a capability.
        m_opening.capabilities = m_ehloLines.mid(1);
        m_capabilities = m_opening.capabilities;
    } else if (m_replyTo == "AUTH" && m_replyCode == 235) {
        m_opening.loginMechanism = QString::fromLatin1(m_authMechanism);
    }
}

bool SmtpDialogue::holdEndOfData()
{
    if (m_dataEnded)
        return false;
    // A server that reads as the data comes has it all within a round trip:
    // a moment's wait spares it a pause of up to a second.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(100);
    SendQueue queue = sendQueue();
    while (queue.unsent > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        queue = sendQueue();
    }
    if (queue.unsent <= 0) {
        endData();
        return false;
    }
    m_queued = queue.unacknowledged;
    enter(Phase::Draining);
    return true;
}

void SmtpDialogue::endData()
{
    m_dataEnded = true;
    m_command = ".";
    enter(Phase::Final);
}

void SmtpDialogue::forgetClosedSockets()
{
    // libcurl closes the sockets of lost connection attempts without a
    // word: the descriptor of one may now be another file's.
    m_sockets.erase(std::remove_if(m_sockets.begin(), m_sockets.end(),
                                   [](const OpenedSocket& opened) {
                                       struct stat status = {};
                                       return ::fstat(opened.descriptor, &status) != 0 || !S_ISSOCK(status.st_mode)
                                           || status.st_ino != opened.inode;
                                   }),
                    m_sockets.end());
}

int SmtpDialogue::connectionSocket()
{
    long port = 0;
    if (curl_easy_getinfo(m_handle, CURLINFO_LOCAL_PORT, &port) != CURLE_OK || port <= 0)
        return -1;
    forgetClosedSockets();
    for (const OpenedSocket& opened : m_sockets) {
        if (localPort(opened.descriptor) == port)
            return opened.descriptor;
    }
    return -1;
}

SmtpDialogue::SendQueue SmtpDialogue::sendQueue()
{
    const int socket = connectionSocket();
    if (socket < 0)
        return {};
    // A connection that the server closed or reset holds its bytes for
    // nobody: libcurl's next write tells what became of it.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state != TCP_ESTABLISHED)
        return {0, 0};
    // With TLS the kernel holds records: what counts is that they go.
    int unsent = 0;
    int unacknowledged = 0;
    if (::ioctl(socket, SIOCOUTQNSD, &unsent) != 0 || ::ioctl(socket, SIOCOUTQ, &unacknowledged) != 0)
        return {};
    return {unsent, unacknowledged};
}

bool SmtpDialogue::waitRanOut(curl_off_t uploaded)
{
    if (m_phase == Phase::Connecting) {
        curl_off_t connected = 0;
        if (curl_easy_getinfo(m_handle, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected > 0)
            enter(Phase::Waiting);
    } else if (m_phase == Phase::Sending) {
        if (uploaded != m_uploaded) {
            m_uploaded = uploaded;
            enter(Phase::Sending);
            if (m_activity)
                m_activity();
        }
    } else if (m_phase == Phase::Draining) {
        const SendQueue queue = sendQueue();
        if (queue.unsent <= 0) {
            // The server's window took the last of it: the end of the data
            // can go.
            endData();
            curl_easy_pause(m_handle, CURLPAUSE_CONT);
        } else if (queue.unacknowledged < m_queued) {
            m_queued = queue.unacknowledged;
            enter(Phase::Draining);
            if (m_activity)
                m_activity();
        }
    }

    int wait = m_waits.command;
    if (m_phase == Phase::Connecting)
        wait = m_waits.connect;
    else if (m_phase == Phase::Final)
        wait = m_waits.finalReply;
    if (wait <= 0 || Clock::now() - m_since < std::chrono::seconds(wait))
        return false;

    const QString seconds = QString::number(wait);
    switch (m_phase) {
    case Phase::Connecting:
        m_timeoutText = bundleText("ConnectTimedOut").arg(seconds);
        break;
    case Phase::Sending:
    case Phase::Draining:
        m_timeoutText = bundleText("DataTimedOut").arg(seconds);
        break;
    case Phase::Final:
        m_timeoutText = bundleText("FinalReplyTimedOut").arg(seconds);
        break;
    case Phase::Waiting:
        m_timeoutText = m_command.isEmpty() ? bundleText("GreetingTimedOut").arg(seconds)
                                            : bundleText("ReplyTimedOut").arg(QString::fromLatin1(m_command), seconds);
        break;
    }
    return true;
}

int SmtpDialogue::debugFunction(CURL* handle, curl_infotype type, char* data, size_t size, void* dialogue)
{
    auto* self = static_cast<SmtpDialogue*>(dialogue);
    if (type == CURLINFO_HEADER_OUT)
        self->sent(data, size);
    else if (type == CURLINFO_HEADER_IN)
        self->received(data, size);
    switch (self->m_trace) {
    case FullVerbose:
        return debugCallback(handle, type, data, size, nullptr);
    case DialogOnly:
        return dialogCallback(handle, type, data, size, nullptr);
    default:
        return 0;
    }
}

int SmtpDialogue::progressFunction(void* dialogue, curl_off_t /*downloadTotal*/, curl_off_t /*downloaded*/,
                                   curl_off_t /*uploadTotal*/, curl_off_t uploaded)
{
    auto* self = static_cast<SmtpDialogue*>(dialogue);
    // Once stopped, libcurl's QUIT on the abandoned connection is not waited
    // for either. Before the end of the data goes, the server cannot accept
    // the message; once it has gone, the reply decides whether the message
    // was accepted, and is waited for.
    if (self->m_stopped || (!self->m_dataEnded && self->stopRequested())) {
        self->m_stopped = true;
        return 1;
    }
    return self->waitRanOut(uploaded) ? 1 : 0;
}

int SmtpDialogue::socketFunction(void* dialogue, curl_socket_t socket, curlsocktype purpose)
{
    auto* self = static_cast<SmtpDialogue*>(dialogue);
    struct stat status = {};
    self->forgetClosedSockets();
    if (purpose == CURLSOCKTYPE_IPCXN && ::fstat(socket, &status) == 0)
        self->m_sockets.push_back({socket, static_cast<unsigned long>(status.st_ino)});
    return CURL_SOCKOPT_OK;
}
