#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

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

    // For a task that runs on other threads while the event loop turns (the
    // sessions of a cycle): as long as silence is set, the event loop's
    // pings vouch for the task only while silence() (milliseconds since its
    // last sign of life) stays under half the watchdog's interval, so that
    // a hung task still stops them and the service manager restarts the
    // service. An empty function ends the watch.
    void watchTask(std::function<qint64()> silence);

private:
    void notify(const QByteArray& state);
    void ping();
    void sendStatus();
    void onWatchdogTimer();

    bool m_active = false;
    bool m_stopping = false;
    QString m_status;
    QString m_reloadFailure;
    // The watchdog's interval (WATCHDOG_USEC), 0 when it is off.
    qint64 m_watchdogMs = 0;
    QTimer m_watchdogTimer;
    std::function<qint64()> m_taskSilence;
};
