/*
 * Runs the Python SMTP server as a child process and reads back what it kept. start turns the
 * Options into command-line flags, launches the script under TEST_PYTHON with the spool directory,
 * and waits for a "READY <port>" line on standard output; stop terminates it, and the destructor
 * calls stop. The other methods read only files of the spool directory: each accepted message as a
 * .eml file with a .json envelope of the same stem, plus connections.log, session.log and
 * logins.log, so they can be called while the server runs.
 */
#include "SmtpTestServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

SmtpTestServer::SmtpTestServer()
    : SmtpTestServer(Options())
{
}

SmtpTestServer::SmtpTestServer(const Options& options)
    : m_options(options)
{
}

SmtpTestServer::~SmtpTestServer()
{
    stop();
}

bool SmtpTestServer::start(int timeoutMs)
{
    // Empty options are left out so the script's own defaults apply; keyFile goes with --cert
    // only, whether empty or not.
    QStringList arguments{QStringLiteral(SMTP_SERVER_SCRIPT), QStringLiteral("--spool"), m_spool.path(),
                          QStringLiteral("--mode"), m_options.mode};
    for (const QString& step : m_options.steps)
        arguments << QStringLiteral("--step") << step;
    if (m_options.scripted)
        arguments << QStringLiteral("--scripted");
    if (!m_options.host.isEmpty())
        arguments << QStringLiteral("--host") << m_options.host;
    if (!m_options.certFile.isEmpty())
        arguments << QStringLiteral("--cert") << m_options.certFile << QStringLiteral("--key") << m_options.keyFile;
    if (!m_options.auth.isEmpty())
        arguments << QStringLiteral("--auth") << m_options.auth;
    if (!m_options.oauth.isEmpty())
        arguments << QStringLiteral("--oauth") << m_options.oauth;
    if (!m_options.sendAs.isEmpty())
        arguments << QStringLiteral("--send-as") << m_options.sendAs;
    for (const QString& keyword : m_options.without)
        arguments << QStringLiteral("--without") << keyword;

    // Standard error kept apart so the ready line is looked for on standard output only, and
    // standard error can be quoted in the error.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(QStringLiteral(TEST_PYTHON), arguments);
    if (!m_process.waitForStarted(timeoutMs)) {
        m_error = m_process.errorString();
        return false;
    }
    // This deadline starts after the process has started, so start can take up to about twice
    // timeoutMs in all.
    QDeadlineTimer deadline(timeoutMs);
    QByteArray output;
    while (!deadline.hasExpired()) {
        // Waits only when no whole line is buffered; a timeout or the process's exit ends the
        // loop.
        if (!m_process.canReadLine() && !m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            break;
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            // Lines seen before the ready line are collected for the error message.
            output += line + '\n';
            if (line.startsWith("READY ")) {
                // "READY 2525" gives mid(6) "2525", port 2525; a text that is not a number gives
                // 0, and start returns false.
                m_port = static_cast<quint16>(line.mid(6).toUInt());
                return m_port != 0;
            }
        }
    }
    m_error = QStringLiteral("SMTP test server not ready: %1 %2")
                  .arg(QString::fromUtf8(output), QString::fromUtf8(m_process.readAllStandardError()));
    // The process is stopped when no ready line came in time.
    stop();
    return false;
}

void SmtpTestServer::stop()
{
    // Calling stop again, or on a server never started, does nothing.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // Up to 5 s for a clean exit after terminate, then kill and up to 5 s more.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QList<SmtpTestServer::Message> SmtpTestServer::messages() const
{
    QList<Message> result;
    const QDir spool(m_spool.path());
    // The .eml files sorted by name; the envelopes and logs are not matched by this pattern.
    const QStringList files = spool.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name);
    for (const QString& name : files) {
        Message message;
        QFile data(spool.filePath(name));
        // An unreadable file still counts as a message, with empty data.
        if (data.open(QIODevice::ReadOnly))
            message.data = data.readAll();
        // chopped(4) drops ".eml": "0001.eml" reads "0001.json"; without that file the envelope
        // fields stay empty and arrival 0.
        QFile meta(spool.filePath(name.chopped(4) + QStringLiteral(".json")));
        if (meta.open(QIODevice::ReadOnly)) {
            const QJsonObject envelope = QJsonDocument::fromJson(meta.readAll()).object();
            message.mailFrom = envelope.value(QStringLiteral("mail_from")).toString();
            message.mailParameters = envelope.value(QStringLiteral("mail_options")).toVariant().toStringList();
            message.arrival = envelope.value(QStringLiteral("time")).toDouble();
            for (const QJsonValue& recipient : envelope.value(QStringLiteral("rcpt_tos")).toArray())
                message.recipients.append(recipient.toString());
        }
        result.append(message);
    }
    return result;
}

bool SmtpTestServer::waitForMessages(int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // Polls every 50 ms, rereading every message file each time; returns true at once when enough
    // are already there.
    while (messages().size() < count) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

int SmtpTestServer::connectionCount() const
{
    QFile log(QDir(m_spool.path()).filePath(QStringLiteral("connections.log")));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    // One line per connection; no log yet means 0.
    return static_cast<int>(log.readAll().count('\n'));
}

QStringList SmtpTestServer::logLines(const QString& name) const
{
    QFile log(QDir(m_spool.path()).filePath(name));
    // Text mode turns CRLF into LF; empty lines are dropped.
    if (!log.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList SmtpTestServer::sessionLog() const
{
    return logLines(QStringLiteral("session.log"));
}

QStringList SmtpTestServer::logins() const
{
    return logLines(QStringLiteral("logins.log"));
}

int SmtpTestServer::commandCount(const QString& verb) const
{
    const QRegularExpression command(QStringLiteral("^C\\d+ %1(?: |$)").arg(QRegularExpression::escape(verb)),
                                     QRegularExpression::CaseInsensitiveOption);
    int count = 0;
    for (const QString& line : sessionLog())
        count += command.match(line).hasMatch() ? 1 : 0;
    return count;
}

quint16 SmtpTestServer::closedPort()
{
    // Bound then released at once: the kernel does not hand it out again soon.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A zeroed address has port 0, so bind lets the kernel pick a free port, which getsockname
    // then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port comes back in network byte order.
    return ntohs(address.sin_port);
}
