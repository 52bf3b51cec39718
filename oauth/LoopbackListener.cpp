/*
 * Serves the browser side of a loopback redirect with a QTcpServer on 127.0.0.1. accept gives each
 * connection a buffer; read collects bytes until the head ends, checks method, path and state,
 * answers mismatches at once, and on a match stores the decoded query, keeps the socket in
 * m_redirect and quits the event loop that waitForRedirect runs under a timer. The caller then
 * calls answer, which writes the final page through respond and waits for the browser to close.
 * listen must come first, then waitForRedirect, then answer.
 */
#include "LoopbackListener.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {

// Time given to the browser to take the last page.
constexpr int WriteTimeoutMs = 5000;

// The default serves 431, the only other status read passes.
QString reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return QStringLiteral("OK");
    case 400:
        return QStringLiteral("Bad Request");
    case 404:
        return QStringLiteral("Not Found");
    case 405:
        return QStringLiteral("Method Not Allowed");
    default:
        return QStringLiteral("Request Header Fields Too Large");
    }
}

// One application/x-www-form-urlencoded value: "+" is a blank.
QString decoded(QByteArray value)
{
    // "+" is replaced before percent decoding, so "a+b%2Bc" becomes "a b+c" and an encoded plus
    // survives.
    return QUrl::fromPercentEncoding(value.replace('+', ' '));
}

} // namespace

LoopbackListener::LoopbackListener(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackListener::accept);
}

LoopbackListener::~LoopbackListener()
{
    // The connections go before the members their handlers use.
    m_server.close();
    // The server parents the sockets it hands out, so findChildren finds them; each is
    // disconnected first so that no handler runs while it is deleted.
    for (QTcpSocket* socket : m_server.findChildren<QTcpSocket*>()) {
        disconnect(socket, nullptr, this, nullptr);
        delete socket;
    }
}

bool LoopbackListener::listen(quint16 port)
{
    // Bound to the IPv4 loopback only, so other hosts cannot reach it.
    return m_server.listen(QHostAddress::LocalHost, port);
}

bool LoopbackListener::waitForRedirect(const QString& path, const QString& state, const QDeadlineTimer& deadline,
                                       QMap<QString, QString>& parameters)
{
    // read uses these while the loop runs; m_parameters also tells read whether anyone is waiting.
    m_path = path;
    m_state = state;
    m_parameters = &parameters;
    QEventLoop loop;
    m_loop = &loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // A remaining time below zero is clamped to 0, so the timer fires at once.
    timer.start(static_cast<int>(qMax<qint64>(deadline.remainingTime(), 0)));
    // The loop is skipped when a redirect is already held.
    if (!m_redirect)
        loop.exec();
    m_loop = nullptr;
    m_parameters = nullptr;
    // The QPointer turns null once the socket is destroyed, so a redirect whose socket has already
    // gone also gives false.
    return !m_redirect.isNull();
}

void LoopbackListener::accept()
{
    // Drains every pending connection, as one signal can announce several.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        m_requests.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this, socket] { m_requests.remove(socket); });
    }
}

void LoopbackListener::read(QTcpSocket* socket)
{
    // Ignores sockets already answered or dropped, and further data on the redirect socket.
    if (!m_requests.contains(socket) || socket == m_redirect)
        return;
    QByteArray& request = m_requests[socket];
    request += socket->readAll();
    const qsizetype headEnd = request.indexOf("\r\n\r\n");
    // The head is still incomplete; only its size is limited, 16384 bytes.
    if (headEnd < 0) {
        if (request.size() > MaximumRequestSize) {
            m_requests.remove(socket);
            respond(socket, 431, QStringLiteral("The request is too large."));
        }
        return;
    }

    // "GET /path?query HTTP/1.1"
    const QList<QByteArray> requestLine = request.left(request.indexOf("\r\n")).split(' ');
    // Removed before answering so later data on this socket is ignored.
    m_requests.remove(socket);
    if (requestLine.size() != 3 || requestLine[0] != "GET") {
        respond(socket, 405, QStringLiteral("Only GET is served here."));
        return;
    }
    const QByteArray target = requestLine[1];
    const qsizetype question = target.indexOf('?');
    if (decoded(target.left(question)) != m_path || m_parameters == nullptr) {
        respond(socket, 404, QStringLiteral("Nothing here."));
        return;
    }
    QMap<QString, QString> parameters;
    if (question >= 0) {
        // Pairs without "=" or with an empty name are skipped; a repeated name keeps its last
        // value, e.g. "state=a&state=b" gives "b".
        for (const QByteArray& pair : target.mid(question + 1).split('&')) {
            const qsizetype equals = pair.indexOf('=');
            if (equals > 0)
                parameters.insert(decoded(pair.left(equals)), decoded(pair.mid(equals + 1)));
        }
    }
    // A missing state reads as an empty string and is refused like a wrong one.
    if (parameters.value(QStringLiteral("state")) != m_state) {
        respond(socket, 400,
                QStringLiteral("This answer does not belong to the authorization that quillpost-oauth is waiting "
                               "for (its state differs). Start again from the address it printed."));
        return;
    }
    *m_parameters = parameters;
    // The socket is kept unanswered so answer can send the outcome page.
    m_redirect = socket;
    if (m_loop)
        m_loop->quit();
}

void LoopbackListener::answer(bool success, const QString& text)
{
    if (!m_redirect)
        return;
    respond(m_redirect, success ? 200 : 400, text);
    // Waits up to 5 seconds for the browser to close; the pointer is checked again since the
    // socket may be gone.
    if (m_redirect && m_redirect->state() != QAbstractSocket::UnconnectedState)
        m_redirect->waitForDisconnected(WriteTimeoutMs);
}

void LoopbackListener::respond(QTcpSocket* socket, int status, const QString& text)
{
    // The text is HTML-escaped, so error descriptions from the provider cannot add markup.
    const QByteArray page = QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                                           "<title>quillpost-oauth</title></head>\n<body><p>%1</p></body></html>\n")
                                .arg(text.toHtmlEscaped())
                                .toUtf8();
    QByteArray response = QStringLiteral("HTTP/1.1 %1 %2\r\n").arg(status).arg(reasonPhrase(status)).toLatin1();
    // Content-Length counts the UTF-8 bytes of the page.
    response += "Content-Type: text/html; charset=utf-8\r\n"
                "Content-Length: "
        + QByteArray::number(page.size())
        + "\r\n"
          "Cache-Control: no-store\r\n"
          "Referrer-Policy: no-referrer\r\n"
          "Connection: close\r\n\r\n"
        + page;
    socket->write(response);
    socket->waitForBytesWritten(WriteTimeoutMs);
    socket->disconnectFromHost();
}
