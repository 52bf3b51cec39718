#include "MetricsFile.h"

#include "BundleText.h"
#include "ResentConfig.h"
#include "Trace.h"

#include <FileHelper.h>

#include <QDateTime>
#include <QFile>
#include <QSaveFile>

#include <cerrno>

#include <sys/stat.h>

namespace {

QByteArray seconds(qint64 ms)
{
    return QByteArray::number(double(ms) / 1000.0, 'f', 3);
}

// The HELP and TYPE lines of a metric, then its samples.
void family(QByteArray& out, const char* name, const char* type, const char* help)
{
    out += QByteArrayLiteral("# HELP ") + name + ' ' + help + '\n';
    out += QByteArrayLiteral("# TYPE ") + name + ' ' + type + '\n';
}

// The label that names the service, first of every sample's labels: the
// services of one machine write into one collector directory, and series of
// the same name and labels in two files make the collector drop all but one.
QByteArray serviceLabel(const QString& service)
{
    QByteArray value = service.toUtf8();
    value.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    return QByteArrayLiteral("quillpost_service=\"") + value + '"';
}

void sample(QByteArray& out, const QByteArray& service, const char* name, const QByteArray& value,
            const char* labels = nullptr)
{
    out += name;
    out += '{' + service;
    if (labels)
        out += QByteArray(",") + labels;
    out += "} " + value + '\n';
}

} // namespace

void MetricsFile::addCycle(const ResendCycle::Counts& counts, qint64 durationMs)
{
    m_total.sent += counts.sent;
    m_total.refused += counts.refused;
    m_total.deferred += counts.deferred;
    m_total.sessionFailures += counts.sessionFailures;
    m_total.unreadable += counts.unreadable;
    m_total.moved += counts.moved;
    if (counts.lastSentMs > 0)
        m_total.lastSentMs = counts.lastSentMs;
    ++m_cycles;
    m_lastDurationMs = durationMs;
    m_lastCycleEndMs = QDateTime::currentMSecsSinceEpoch();
}

QByteArray MetricsFile::text(const Waiting& waiting, const QString& service) const
{
    // The texts are Prometheus's, read by machines: never translated.
    const QByteArray label = serviceLabel(service);
    QByteArray out;
    family(out, "quillpost_messages_sent_total", "counter",
           "Messages the SMTP server accepted, since the service started.");
    sample(out, label, "quillpost_messages_sent_total", QByteArray::number(m_total.sent));
    family(out, "quillpost_messages_kept_total", "counter",
           "Messages not accepted, their file kept (or moved to failedDir), since the service started, by reason: "
           "refused (for good, or for now past maxRetryHours), deferred (refused for now), session (the session "
           "failed at it), unreadable (not read as a message).");
    sample(out, label, "quillpost_messages_kept_total", QByteArray::number(m_total.refused), "reason=\"refused\"");
    sample(out, label, "quillpost_messages_kept_total", QByteArray::number(m_total.deferred), "reason=\"deferred\"");
    sample(out, label, "quillpost_messages_kept_total", QByteArray::number(m_total.sessionFailures),
           "reason=\"session\"");
    sample(out, label, "quillpost_messages_kept_total", QByteArray::number(m_total.unreadable),
           "reason=\"unreadable\"");
    family(out, "quillpost_messages_moved_total", "counter", "Messages moved to failedDir, since the service started.");
    sample(out, label, "quillpost_messages_moved_total", QByteArray::number(m_total.moved));
    family(out, "quillpost_cycles_total", "counter", "Resend cycles completed, since the service started.");
    sample(out, label, "quillpost_cycles_total", QByteArray::number(m_cycles));
    family(out, "quillpost_files_waiting", "gauge", ".eml files in the source directory after the last cycle.");
    sample(out, label, "quillpost_files_waiting", QByteArray::number(waiting.files));
    family(out, "quillpost_oldest_waiting_file_age_seconds", "gauge",
           "Time since the oldest of those files last changed; 0 without any.");
    sample(out, label, "quillpost_oldest_waiting_file_age_seconds", seconds(waiting.oldestAgeMs));
    family(out, "quillpost_last_cycle_duration_seconds", "gauge", "Duration of the last cycle.");
    sample(out, label, "quillpost_last_cycle_duration_seconds", seconds(m_lastDurationMs));
    family(out, "quillpost_last_accepted_timestamp_seconds", "gauge",
           "When the SMTP server last accepted a message; 0 when none was since the service started.");
    sample(out, label, "quillpost_last_accepted_timestamp_seconds", seconds(m_total.lastSentMs));
    family(out, "quillpost_last_cycle_timestamp_seconds", "gauge", "When the last cycle ended.");
    sample(out, label, "quillpost_last_cycle_timestamp_seconds", seconds(m_lastCycleEndMs));
    return out;
}

void MetricsFile::publish(const ResentConfig& config, Trace& trace) const
{
    const QString* path = config.metricsFile();
    if (!path)
        return;
    QString error;
    if (!write(*path, text(waitingFiles(config), config.serviceName()), error))
        trace.err(bundleText("MetricsNotWritten").arg(*path, error));
}

MetricsFile::Waiting MetricsFile::waitingFiles(const ResentConfig& config)
{
    const FileHelper::Scan scan =
        FileHelper::scanFiles(QFile::encodeName(config.sourcePath()), QByteArrayLiteral(".eml"), config.isRecursive());
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Waiting waiting;
    qint64 oldest = now;
    for (const QByteArray& path : scan.paths) {
        struct stat status = {};
        // Gone since the listing: no longer waiting.
        if (::stat(path.constData(), &status) != 0)
            continue;
        ++waiting.files;
        oldest = qMin(oldest, qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000);
    }
    waiting.oldestAgeMs = waiting.files > 0 ? qMax<qint64>(now - oldest, 0) : 0;
    return waiting;
}

bool MetricsFile::write(const QString& path, const QByteArray& text, QString& error)
{
    // A file the collector reads while it is written must not be half of
    // one: it would take the missing metrics for gone. The temporary name
    // does not end in .prom, so the collector never reads it.
    QSaveFile file(path);
    // Unbuffered, a write that finds the disk full fails here: buffered,
    // QSaveFile's commit() does not see that its last flush failed, and
    // renames a short file over the good one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        error = file.errorString();
        return false;
    }
    // The collector runs as a user of its own; the file holds counts and
    // times only, nothing private.
    if (::fchmod(file.handle(), 0644) != 0) {
        error = qt_error_string(errno);
        return false;
    }
    if (file.write(text) != text.size() || !file.commit()) {
        error = file.errorString();
        return false;
    }
    return true;
}
