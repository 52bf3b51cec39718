#pragma once

#include <QObject>

#include <csignal>

class QSocketNotifier;

// Delivers Unix signals to the event loop. The signals of the set must be
// blocked in every thread beforehand; they are then read from a signalfd
// descriptor between two events, never interrupting a resend cycle.
class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    SignalWatcher(const sigset_t& set, QObject* parent);
    ~SignalWatcher() override;

Q_SIGNALS:
    // One emission per signal received, in the order the signals arrived.
    void signalReceived(int signalNumber);

private:
    void readPending();

    int m_descriptor = -1;
    QSocketNotifier* m_notifier = nullptr;
};
