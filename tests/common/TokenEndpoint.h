#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class TestCertificates;

// The tests' OAuth endpoints (tests/tokenendpoint.py) on 127.0.0.1 and a free
// port, started by the test and stopped with it: the token endpoint at
// /token, the device authorization endpoint at /devicecode, the
// authorization endpoint at /authorize. Every request is recorded, and the
// test reads the record back.
class TokenEndpoint
{
public:
    struct Request {
        QString method;
        QString path;
        QJsonObject query;
        QJsonObject headers; // names in lower case
        QString body;        // as received
        QJsonObject form;    // the body's fields, decoded
        double time = 0;     // monotonic seconds
        QString answer;      // "token", an OAuth error code, a scripted answer
        QJsonObject issued;  // access_token and refresh_token of a "token" answer
    };

    // arguments: tokenendpoint.py's options (--client-secret, --answers...).
    explicit TokenEndpoint(const QStringList& arguments = {});
    ~TokenEndpoint();
    TokenEndpoint(const TokenEndpoint&) = delete;
    TokenEndpoint& operator=(const TokenEndpoint&) = delete;

    // HTTPS with the certificates' server pair, or plain HTTP without them.
    // Waits for the ready line; false (see error()) on failure.
    bool start(const TestCertificates* certificates, int timeoutMs = 15000);
    void stop();

    quint16 port() const { return m_port; }
    // The URL of a path on the endpoint.
    QString url(const QString& path = QStringLiteral("/token")) const;
    QString error() const { return m_error; }

    // The requests so far, in order; only those of path when given.
    QList<Request> requests(const QString& path = QString()) const;

private:
    QStringList m_arguments;
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    bool m_plain = false;
    QString m_error;
};
