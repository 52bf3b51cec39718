/*
 * Runs the token endpoint script as a child process, over HTTPS with the given certificates or
 * over plain HTTP with none, and reads back the requests it logged. start passes the log path, the
 * TLS choice and the arguments given at construction, then waits for a "READY <port>" line; url
 * builds addresses from that port and scheme; requests parses the JSON-lines log and can be called
 * while the process runs. The destructor stops the process.
 */
#include "TokenEndpoint.h"

#include "TestCertificates.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>

TokenEndpoint::TokenEndpoint(const QStringList& arguments)
    : m_arguments(arguments)
{
}

TokenEndpoint::~TokenEndpoint()
{
    stop();
}

bool TokenEndpoint::start(const TestCertificates* certificates, int timeoutMs)
{
    QStringList arguments{QStringLiteral(TOKEN_ENDPOINT_SCRIPT), QStringLiteral("--log"),
                          m_dir.filePath(QStringLiteral("requests.jsonl"))};
    // m_plain and m_port are set by start, so url gives a usable address only after it.
    m_plain = certificates == nullptr;
    if (m_plain)
        arguments << QStringLiteral("--plain");
    else
        arguments << QStringLiteral("--cert") << certificates->serverCert() << QStringLiteral("--key")
                  << certificates->serverKey();
    // The constructor's arguments come last, after the log and TLS flags.
    arguments += m_arguments;

    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(QStringLiteral(TEST_PYTHON), arguments);
    if (!m_process.waitForStarted(timeoutMs)) {
        m_error = m_process.errorString();
        return false;
    }
    QDeadlineTimer deadline(timeoutMs);
    // Unlike the SMTP test server, lines before the ready line are not kept; the error quotes
    // standard error only.
    while (!deadline.hasExpired()) {
        if (!m_process.canReadLine() && !m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            break;
        const QByteArray line = m_process.readLine().trimmed();
        if (line.startsWith("READY ")) {
            m_port = static_cast<quint16>(line.mid(6).toUInt());
            return m_port != 0;
        }
    }
    m_error = QStringLiteral("token endpoint not ready: %1").arg(QString::fromUtf8(m_process.readAllStandardError()));
    stop();
    return false;
}

void TokenEndpoint::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString TokenEndpoint::url(const QString& path) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(m_plain ? QStringLiteral("http") : QStringLiteral("https"))
        .arg(m_port)
        .arg(path);
}

QList<TokenEndpoint::Request> TokenEndpoint::requests(const QString& path) const
{
    QList<Request> result;
    QFile log(m_dir.filePath(QStringLiteral("requests.jsonl")));
    if (!log.open(QIODevice::ReadOnly))
        return result;
    while (!log.atEnd()) {
        const QJsonObject entry = QJsonDocument::fromJson(log.readLine()).object();
        // A line that is not a JSON object, blank or still being written, is skipped; an empty
        // path takes every request, any other must equal the logged path exactly.
        if (entry.isEmpty() || (!path.isEmpty() && entry.value(QLatin1String("path")).toString() != path))
            continue;
        Request request;
        request.method = entry.value(QLatin1String("method")).toString();
        request.path = entry.value(QLatin1String("path")).toString();
        request.query = entry.value(QLatin1String("query")).toObject();
        request.headers = entry.value(QLatin1String("headers")).toObject();
        request.body = entry.value(QLatin1String("body")).toString();
        request.form = entry.value(QLatin1String("form")).toObject();
        // Absent fields give empty values and a time of 0.
        request.time = entry.value(QLatin1String("time")).toDouble();
        request.answer = entry.value(QLatin1String("answer")).toString();
        request.issued = entry.value(QLatin1String("issued")).toObject();
        result.append(request);
    }
    return result;
}
