/*
 * Runs dnsmasq as a child process for a test. start() picks a free loopback UDP port, launches
 * dnsmasq on it with one --txt-record argument per record given to the constructor, and waits for
 * its ready line. On failure it leaves the reason in m_error. The destructor stops a process that
 * is still running.
 */
#include "DnsTestServer.h"

#include <QDeadlineTimer>
#include <QUdpSocket>

DnsTestServer::DnsTestServer(const QStringList& txtRecords)
    : m_records(txtRecords)
{
}

DnsTestServer::~DnsTestServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        // terminate() asks the process to stop; kill() follows only if it has not ended within
        // five seconds.
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool DnsTestServer::start(int timeoutMs)
{
    {
        // Binding to port 0 lets the system choose a free port. The socket closes at the end of
        // this block, so dnsmasq can bind that port itself.
        QUdpSocket probe;
        if (!probe.bind(QHostAddress::LocalHost, 0)) {
            m_error = probe.errorString();
            return false;
        }
        m_port = probe.localPort();
    }
    QStringList arguments{QStringLiteral("--keep-in-foreground"),
                          QStringLiteral("--no-resolv"),
                          QStringLiteral("--no-hosts"),
                          QStringLiteral("--conf-file=/dev/null"),
                          QStringLiteral("--listen-address=127.0.0.1"),
                          QStringLiteral("--bind-interfaces"),
                          QStringLiteral("--port=%1").arg(m_port),
                          QStringLiteral("--local=/test/"),
                          QStringLiteral("--local-ttl=60"),
                          QStringLiteral("--log-facility=-")};
    for (const QString& record : std::as_const(m_records))
        arguments << QStringLiteral("--txt-record=%1").arg(record);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(QStringLiteral("dnsmasq"), arguments);
    if (!m_process.waitForStarted(timeoutMs)) {
        m_error = m_process.errorString();
        return false;
    }
    // It says so once its socket is bound.
    QByteArray output;
    const QDeadlineTimer deadline(timeoutMs);
    // Each pass waits up to 200 ms for more merged output. If the deadline passes or dnsmasq exits
    // first, start() returns false with the output so far as the error.
    while (!output.contains("started, version")) {
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning) {
            m_error = QString::fromLocal8Bit(output);
            return false;
        }
        m_process.waitForReadyRead(200);
        output += m_process.readAll();
    }
    return true;
}
