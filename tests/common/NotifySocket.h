#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QTemporaryDir>

// The socket systemd would listen on, as NOTIFY_SOCKET names it: what the
// program tells the service manager (sd_notify(3)), read as it comes.
class NotifySocket
{
public:
    struct Datagram {
        qint64 atMs; // since the socket was made
        QByteArray state;
    };

    NotifySocket();
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool isValid() const { return !m_path.isEmpty(); }
    QString path() const { return m_path; }

    // Reads what comes until a datagram starts with prefix; false at the
    // deadline.
    bool waitFor(const QByteArray& prefix, int timeoutMs = 30000);
    // Reads for a while, whatever comes.
    void readFor(int ms);

    QList<Datagram> received() const { return m_received; }
    // The states received but the watchdog's pings, in order.
    QList<QByteArray> states() const;
    // The times of the pings received from fromMs on.
    QList<qint64> pings(qint64 fromMs = 0) const;

    qint64 nowMs() const { return m_clock.elapsed(); }

private:
    bool read(int timeoutMs);

    QTemporaryDir m_dir;
    int m_fd;
    QString m_path;
    QElapsedTimer m_clock;
    QList<Datagram> m_received;
    qsizetype m_checked = 0;
};
