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

    // The file's text, with the waiting files given, every sample labelled
    // with the service's name.
    QByteArray text(const Waiting& waiting, const QString& service) const;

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
    // The cycles' counts added up since the start; its lastSentMs is the
    // last cycle's that accepted a message (0: none yet).
    ResendCycle::Counts m_total;
    quint64 m_cycles = 0;
    qint64 m_lastDurationMs = 0;
    // Milliseconds since the epoch.
    qint64 m_lastCycleEndMs = 0;
};
