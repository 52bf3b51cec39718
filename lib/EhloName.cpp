/*
 * Works out the name a session gives in EHLO: it checks a configured name, or finds one for this
 * host. hostName asks the resolver for the host's canonical name and keeps it only if isValid
 * accepts it. localEndLiteral asks the kernel which local address would reach each server in turn.
 * The first answer becomes a bracketed address literal. Neither function keeps state between
 * calls, and an empty text always means no name was found.
 */
#include "EhloName_p.h"

#include <QRegularExpression>

#include <algorithm>
#include <memory>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The address literal of the local end of a connection to server: the kernel
// picks it for a connected UDP socket, which sends nothing.
QString literalOfLocalEnd(const QHostAddress& server, quint16 port)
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
        // Any address that is neither IPv4 nor IPv6, such as a null QHostAddress, yields no
        // literal.
        return QString();
    }

    // The destructor closes the socket on every return path below, the early failures included.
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
    // Connecting a UDP socket sends no packet; it only makes the kernel choose a route, whose
    // source address getsockname then reports.
    if (udp.fd < 0 || ::connect(udp.fd, reinterpret_cast<sockaddr*>(&remote), remoteSize) != 0
        || ::getsockname(udp.fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0)
        return QString();
    QHostAddress address(reinterpret_cast<sockaddr*>(&local));
    // A link-local scope suffix ("%eth0") is dropped, because isValid refuses any literal holding
    // "%".
    address.setScopeId(QString());
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return QStringLiteral("[%1]").arg(address.toString());
    return QStringLiteral("[IPv6:%1]").arg(address.toString());
}

// This host's canonical name, as its resolver gives it.
QString canonicalHostName()
{
    char name[256] = {};
    // Passing one byte less than the buffer keeps a terminating NUL even if the name is cut short.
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

namespace EhloName {

bool isValid(const QString& name)
{
    // Two labels or more of letters, digits and inner hyphens (RFC 5321
    // section 4.1.2, "Domain"): a bare host name is what servers refuse.
    static const QRegularExpression domain(QStringLiteral(
        R"(^(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\z)"));
    static const QRegularExpression dottedQuad(QStringLiteral(R"(^\d{1,3}(?:\.\d{1,3}){3}\z)"));
    // Only a text of at least three characters with brackets on both ends is read as an address
    // literal.
    if (name.size() > 2 && name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']'))) {
        const QString literal = name.mid(1, name.size() - 2);
        const bool ipv6 = literal.startsWith(QLatin1String("IPv6:"));
        const QString text = ipv6 ? literal.mid(5) : literal;
        QHostAddress address;
        if (text.contains(QLatin1Char('%')) || !address.setAddress(text))
            return false;
        // dottedQuad also requires an IPv4 literal to be written as exactly four decimal parts,
        // whatever else setAddress accepts.
        return ipv6 ? address.protocol() == QAbstractSocket::IPv6Protocol
                    : dottedQuad.match(text).hasMatch() && address.protocol() == QAbstractSocket::IPv4Protocol;
    }
    return name.size() <= 255 && domain.match(name).hasMatch();
}

QString hostName()
{
    const QString canonical = canonicalHostName();
    // Names such as "localhost.localdomain" identify no host to a server, so they give an empty
    // text.
    if (canonical.startsWith(QLatin1String("localhost"), Qt::CaseInsensitive) || !isValid(canonical))
        return QString();
    return canonical;
}

QString localEndLiteral(const QList<QHostAddress>& servers, quint16 port)
{
    // Servers are tried in order; for example, an unreachable IPv6 server is skipped and the next
    // IPv4 one answers.
    for (const QHostAddress& server : servers) {
        const QString literal = literalOfLocalEnd(server, port);
        if (!literal.isEmpty())
            return literal;
    }
    return QString();
}

} // namespace EhloName
