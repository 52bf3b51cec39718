#pragma once

#include <QObject>

#include <csignal>

class QSocketNotifier;
class Trace;

// Delivers Unix signals to the event loop. The signals of the set must be
// blocked in every thread beforehand; they are then read from a signalfd
// descriptor between two events, or when a long task asks between two of its
// steps (readPending), never in the middle of one.
class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    // A failure to watch the signals is said on trace.
    SignalWatcher(const sigset_t& set, Trace& trace, QObject* parent);
    ~SignalWatcher() override;

    // Emits signalReceived for each signal pending now; returns at once when
    // there is none.
    void readPending();

    // Gives the signals their default action back (they end the process),
    // for a run that has nothing to finish and no event loop to read them.
    void release();

Q_SIGNALS:
    // One emission per signal received, in the order the signals arrived.
    void signalReceived(int signalNumber);

private:
    sigset_t m_set;
    int m_descriptor = -1;
    QSocketNotifier* m_notifier = nullptr;
};
