#pragma once

#include "ResendCycle.h"

#include <QByteArray>
#include <QString>

class ResentConfig;
class Trace;

// The service's metrics in Prometheus's text format, the form that
// node_exporter's textfile collector reads: what the cycles did since the
// service started (counters that start at 0 with each start) and the state
// of the source directory after the last cycle (gauges). Written at the end
// of every cycle, when a file is configured, through a temporary file
// renamed over the last one, so that a reader never sees half a file.
class MetricsFile
{
public:
    // The .eml files of the source directory at the end of a cycle.
    struct Waiting {
        qint64 files = 0;
        // Milliseconds since the oldest of them last changed; 0 without any.
        qint64 oldestAgeMs = 0;
    };

    // Adds what a cycle that has just ended did, and how long it took.
    void addCycle(const ResendCycle::Counts& counts, qint64 durationMs);

    // The file's text, with the waiting files given.
    QByteArray text(const Waiting& waiting) const;

    // After addCycle: writes the configured file, if any; a failure is one
    // error line on trace, and nothing more.
    void publish(const ResentConfig& config, Trace& trace) const;

    // The files a cycle would list now.
    static Waiting waitingFiles(const ResentConfig& config);

    // Writes text to path through a temporary file in its directory renamed
    // over it; false, the temporary file gone and the old file as it was,
    // with why in error.
    static bool write(const QString& path, const QByteArray& text, QString& error);

private:
    quint64 m_sent = 0;
    quint64 m_refused = 0;
    quint64 m_deferred = 0;
    quint64 m_sessionFailures = 0;
    quint64 m_unreadable = 0;
    quint64 m_moved = 0;
    quint64 m_cycles = 0;
    qint64 m_lastDurationMs = 0;
    // Milliseconds since the epoch; 0: not yet since the start.
    qint64 m_lastSentMs = 0;
    qint64 m_lastCycleEndMs = 0;
};
