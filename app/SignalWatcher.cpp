#include "SignalWatcher.h"

#include "Trace.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

SignalWatcher::SignalWatcher(const sigset_t& set, Trace& trace, QObject* parent)
    : QObject(parent)
    , m_set(set)
    , m_descriptor(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC))
{
    if (m_descriptor < 0) {
        // Without a descriptor the blocked signals would be lost: let them
        // take their default action (end the process) instead.
        trace.errLine(QStringLiteral("signalfd: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    m_notifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::readPending);
}

SignalWatcher::~SignalWatcher()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

void SignalWatcher::release()
{
    ::pthread_sigmask(SIG_UNBLOCK, &m_set, nullptr);
}

void SignalWatcher::readPending()
{
    // The descriptor is non-blocking: drain every record pending now.
    signalfd_siginfo info;
    while (::read(m_descriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        Q_EMIT signalReceived(static_cast<int>(info.ssi_signo));
}
