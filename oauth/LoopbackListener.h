#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>

class QEventLoop;
class QTcpSocket;

// The loopback end of a browser's redirect (RFC 8252 section 7.3): an HTTP
// listener on 127.0.0.1 that waits for the request carrying the answer of an
// authorization, and answers the browser with a short page.
class LoopbackListener : public QObject
{
    Q_OBJECT

public:
    // Longest request head read from a browser.
    static constexpr int MaximumRequestSize = 16 * 1024;

    explicit LoopbackListener(QObject* parent = nullptr);
    ~LoopbackListener() override;

    // Listens on 127.0.0.1 at port, 0 for any free one.
    bool listen(quint16 port);
    quint16 port() const { return m_server.serverPort(); }
    QString errorString() const { return m_server.errorString(); }

    // Runs the event loop until a browser asks for path with this state, or
    // until the deadline (false). The query's parameters, decoded, go to
    // parameters; that browser waits for answer(). Other requests are
    // answered at once: another path with 404, another state (a request
    // this program did not start, RFC 6749 section 10.12) with 400.
    bool waitForRedirect(const QString& path, const QString& state, const QDeadlineTimer& deadline,
                         QMap<QString, QString>& parameters);

    // Answers the browser of the redirect with a page holding text, and
    // closes its connection.
    void answer(bool success, const QString& text);

private:
    void accept();
    void read(QTcpSocket* socket);
    static void respond(QTcpSocket* socket, int status, const QString& text);

    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_requests;
    QPointer<QTcpSocket> m_redirect;
    QString m_path;
    QString m_state;
    QMap<QString, QString>* m_parameters = nullptr;
    QEventLoop* m_loop = nullptr;
};
