#include "ServiceNotifier.h"

#include <QtGlobal>

#include <systemd/sd-daemon.h>

#include <ctime>

ServiceNotifier::ServiceNotifier(QObject* parent)
    : QObject(parent)
    , m_active(!qEnvironmentVariableIsEmpty("NOTIFY_SOCKET"))
{
    if (!m_active)
        return;
    // Off unless WATCHDOG_USEC is set, and WATCHDOG_PID, when set, names
    // this process.
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return;
    m_watchdogMs = qMax<qint64>(1, qint64(usec / 1000));
    // sd_watchdog_enabled(3): ping at half the interval at least; every
    // quarter, so that a task that was silent a while is vouched for soon
    // after it speaks again.
    m_watchdogTimer.setInterval(int(qMax<qint64>(1, m_watchdogMs / 4)));
    connect(&m_watchdogTimer, &QTimer::timeout, this, &ServiceNotifier::onWatchdogTimer);
    m_watchdogTimer.start();
    ping();
}

void ServiceNotifier::ready()
{
    notify("READY=1");
}

void ServiceNotifier::reloading()
{
    // systemd 253 and later want the time of the request with it.
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const quint64 usec = quint64(now.tv_sec) * 1000000 + quint64(now.tv_nsec) / 1000;
    notify("RELOADING=1\nMONOTONIC_USEC=" + QByteArray::number(usec));
}

void ServiceNotifier::stopping()
{
    if (m_stopping)
        return;
    m_stopping = true;
    notify("STOPPING=1");
}

void ServiceNotifier::status(const QString& text)
{
    m_status = text;
    sendStatus();
}

void ServiceNotifier::reloadFailed(const QString& text)
{
    if (text == m_reloadFailure)
        return;
    m_reloadFailure = text;
    sendStatus();
}

void ServiceNotifier::sendStatus()
{
    QString line = m_reloadFailure;
    if (!line.isEmpty() && !m_status.isEmpty())
        line += QLatin1String(" | ");
    line += m_status;
    // One line: a line break would end the assignment.
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    notify("STATUS=" + line.toUtf8());
}

void ServiceNotifier::watchTask(std::function<qint64()> silence)
{
    m_taskSilence = std::move(silence);
}

void ServiceNotifier::onWatchdogTimer()
{
    if (!m_taskSilence || m_taskSilence() < m_watchdogMs / 2)
        ping();
}

void ServiceNotifier::ping()
{
    notify("WATCHDOG=1");
}

void ServiceNotifier::notify(const QByteArray& state)
{
    // A manager that cannot be told is no reason to stop serving.
    if (m_active)
        sd_notify(0, state.constData());
}
