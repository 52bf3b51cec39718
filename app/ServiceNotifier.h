#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

// Tells the service manager (systemd, sd_notify(3)) how the service is doing:
// ready, reloading, stopping, the last cycle's summary as its status, and the
// watchdog's keep-alive pings. Without NOTIFY_SOCKET in the environment it
// does nothing at all.
class ServiceNotifier : public QObject
{
    Q_OBJECT

public:
    explicit ServiceNotifier(QObject* parent = nullptr);

    // READY=1: the service is up (its first cycle armed), or back up after
    // a reload.
    void ready();
    // RELOADING=1: a configuration reload begins; ready() follows it.
    void reloading();
    // STOPPING=1, once: the service is ending.
    void stopping();
    // STATUS=text: one line shown by "systemctl status".
    void status(const QString& text);
    // A reload that failed, said at the start of the status, before the
    // text of status() and " | ", until a reload succeeds: the service then
    // runs with a configuration that is no longer its file's. Empty: the
    // last reload succeeded.
    void reloadFailed(const QString& text);

    // WATCHDOG=1 when a quarter of the watchdog's interval has passed since
    // the last ping: for a long task that holds the event loop, between two
    // of its steps. The event loop pings by itself at half the interval.
    void keepAlive();

private:
    void notify(const QByteArray& state);
    void ping();
    void sendStatus();

    bool m_active = false;
    bool m_stopping = false;
    QString m_status;
    QString m_reloadFailure;
    // The watchdog's interval (WATCHDOG_USEC), 0 when it is off.
    qint64 m_watchdogMs = 0;
    QTimer m_watchdogTimer;
    QElapsedTimer m_sincePing;
};
