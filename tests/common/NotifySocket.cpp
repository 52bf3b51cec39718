/*
 * Binds an AF_UNIX datagram socket inside a temporary directory and stores each datagram with its
 * arrival time on m_clock. waitFor() scans from m_checked, so each match is consumed once and a
 * second wait for the same prefix needs a new datagram. states() and pings() split the record on
 * the exact text WATCHDOG=1.
 */
#include "NotifySocket.h"

#include <QDeadlineTimer>
#include <QFile>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

NotifySocket::NotifySocket()
    : m_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    m_clock.start();
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("notify")));
    // If the socket failed or the path does not fit sun_path, m_path stays empty, which isValid()
    // reports.
    if (m_fd < 0 || size_t(path.size()) >= sizeof address.sun_path)
        return;
    qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        m_path = QFile::decodeName(path);
}

NotifySocket::~NotifySocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool NotifySocket::waitFor(const QByteArray& prefix, int timeoutMs)
{
    for (qsizetype i = m_checked; i < m_received.size(); ++i) {
        if (m_received.at(i).state.startsWith(prefix)) {
            m_checked = i + 1;
            return true;
        }
    }
    // Nothing stored matches, so everything received so far counts as checked before reading more.
    m_checked = m_received.size();
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // Only the datagram just read is tested. The 1 ms floor keeps poll() from being called
        // with 0 as the deadline nears.
        if (read(int(qMax<qint64>(1, deadline.remainingTime()))) && m_received.last().state.startsWith(prefix)) {
            m_checked = m_received.size();
            return true;
        }
    }
    return false;
}

void NotifySocket::readFor(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        read(int(qMax<qint64>(1, deadline.remainingTime())));
}

QList<QByteArray> NotifySocket::states() const
{
    QList<QByteArray> states;
    for (const Datagram& datagram : m_received) {
        if (datagram.state != "WATCHDOG=1")
            states.append(datagram.state);
    }
    return states;
}

QList<qint64> NotifySocket::pings(qint64 fromMs) const
{
    QList<qint64> times;
    for (const Datagram& datagram : m_received) {
        if (datagram.state == "WATCHDOG=1" && datagram.atMs >= fromMs)
            times.append(datagram.atMs);
    }
    return times;
}

bool NotifySocket::read(int timeoutMs)
{
    pollfd wanted = {m_fd, POLLIN, 0};
    if (::poll(&wanted, 1, timeoutMs) <= 0)
        return false;
    char buffer[4096];
    // Each recv() takes a single datagram, up to 4096 bytes of it.
    const ssize_t size = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (size < 0)
        return false;
    m_received.append({m_clock.elapsed(), QByteArray(buffer, qsizetype(size))});
    return true;
}
