// What the real program records of its work for whoever runs it: the
// delivery record line of each accepted message, and the metrics file that
// node_exporter's textfile collector reads, against a real SMTP server on
// loopback.

#include "ProgramRunner.h"
#include "ServiceDir.h"
#include "SmtpTestServer.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Matches the bracketed prefix of each record line without checking its contents: no "]" or
// newline inside the brackets, then one space.
const QString Timestamp = QStringLiteral("\\[[^\\]\\n]+\\] ");
// Put before the configuration path in every run in this file.
const QStringList OnePassDeleting{QStringLiteral("-o"), QStringLiteral("1"), QStringLiteral("-d"), QStringLiteral("1")};

// Builds a message with CRLF line ends. The Message-ID field is left out when messageId is empty.
// The value is inserted as given, so one that starts with CRLF and a space makes a folded field.
QByteArray storedMessage(const QByteArray& subject, const QByteArray& messageId, const QByteArray& body)
{
    QByteArray message = "From: Producer <producer@example.org>\r\n"
                         "To: Desk <desk@example.org>\r\n"
                         "Subject: "
        + subject + "\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n";
    if (!messageId.isEmpty())
        message += "Message-ID: " + messageId + "\r\n";
    return message + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + body;
}

// One run with the given locale, allowed 120000 ms.
ProgramRunner::Result runOnce(const ServiceDir& service, const QString& lang = QStringLiteral("en_US.UTF-8"))
{
    return ProgramRunner::run(OnePassDeleting + QStringList{service.configPath()}, ProgramRunner::environment(lang),
                              120000);
}

// A metrics file read as Prometheus's text format 0.0.4 asks: every sample
// of a family announced by its HELP and TYPE lines, names and labels well
// formed, counters named _total, no series twice. Fails the test otherwise.
class MetricsText
{
public:
    // service: the name every sample must carry, first of its labels; the
    // series are kept without it.
    explicit MetricsText(const QString& service = QStringLiteral("quillpost"))
        : m_service(service)
    {
    }

    // Requires a newline at the end of the text, then checks it line by line. Blank lines and
    // comment lines other than HELP and TYPE fail as "not a sample". A sample must match, by its
    // exact name, a TYPE that came after a HELP for that name. The first failure stops the parse,
    // and its reason is kept for error().
    bool parse(const QByteArray& text)
    {
        if (!text.endsWith('\n')) {
            m_error = QStringLiteral("no line end at the end");
            return false;
        }
        static const QRegularExpression help(QStringLiteral("^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \\S.*$"));
        static const QRegularExpression type(
            QStringLiteral("^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)$"));
        // Label values may hold no quote, backslash or newline, so escaped values are refused. A
        // single value ends the line, with no timestamp. Capture 4 is the value, because capture 3
        // is the repeated label group.
        static const QRegularExpression sample(QStringLiteral(
            "^([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{[a-zA-Z_][a-zA-Z0-9_]*=\"[^\"\\\\\\n]*\"(,[a-zA-Z_][a-zA-Z0-9_]*=\"[^"
            "\"\\\\\\n]*\")*\\})? (\\S+)$"));
        QMap<QString, QString> helps;
        QMap<QString, QString> types;
        // chopped(1) drops the final newline, so the split yields no empty last line.
        const QList<QByteArray> lines = text.chopped(1).split('\n');
        for (const QByteArray& raw : lines) {
            const QString line = QString::fromUtf8(raw);
            if (const QRegularExpressionMatch m = help.match(line); m.hasMatch()) {
                if (helps.contains(m.captured(1)))
                    return fail(QStringLiteral("HELP twice: ") + line);
                helps.insert(m.captured(1), line);
                continue;
            }
            if (const QRegularExpressionMatch m = type.match(line); m.hasMatch()) {
                if (types.contains(m.captured(1)) || !helps.contains(m.captured(1)))
                    return fail(QStringLiteral("TYPE twice or before HELP: ") + line);
                types.insert(m.captured(1), m.captured(2));
                continue;
            }
            const QRegularExpressionMatch m = sample.match(line);
            if (!m.hasMatch())
                return fail(QStringLiteral("not a sample: ") + line);
            const QString name = m.captured(1);
            if (!types.contains(name))
                return fail(QStringLiteral("sample without TYPE: ") + line);
            // A counter must end in _total, and a name ending in _total must be a counter. For
            // example, a gauge named quillpost_files_waiting passes, but a gauge named
            // something_total fails.
            if ((types.value(name) == QLatin1String("counter")) != name.endsWith(QLatin1String("_total")))
                return fail(QStringLiteral("counter not named _total, or _total not a counter: ") + line);
            bool ok = false;
            const double value = m.captured(4).toDouble(&ok);
            // Every value checked by this class must be a number no less than 0. That is what lets
            // value() use -1 to mark a missing series.
            if (!ok || value < 0)
                return fail(QStringLiteral("not a value: ") + line);
            const QString labelled = QStringLiteral("{quillpost_service=\"%1\"").arg(m_service);
            QString labels = m.captured(2);
            if (!labels.startsWith(labelled))
                return fail(QStringLiteral("no service label first: ") + line);
            labels = labels.mid(labelled.size());
            // Drops the service label from the key. For example,
            // {quillpost_service="quillpost",reason="refused"} leaves ,reason="refused"} and
            // becomes {reason="refused"}. {quillpost_service="quillpost"} leaves "}" and becomes
            // no labels at all.
            labels = labels == QLatin1String("}") ? QString() : QLatin1Char('{') + labels.mid(1);
            const QString series = name + labels;
            // Series are compared without the service label, so two samples that differ only in it
            // still count as the same series.
            if (m_values.contains(series))
                return fail(QStringLiteral("series twice: ") + line);
            m_values.insert(series, value);
            // Keeps the name and labels as written, service label included. This lets
            // metricsOfTwoServices compare series across files.
            m_lines.append(line.section(QLatin1Char(' '), 0, 0));
            m_types.insert(name, types.value(name));
        }
        return true;
    }

    QString error() const { return m_error; }
    QMap<QString, double> values() const { return m_values; }
    // Returns -1 for a series that is absent, a value no parsed sample can have.
    double value(const QString& series) const { return m_values.value(series, -1); }
    QString type(const QString& name) const { return m_types.value(name); }
    // Every series as written, its labels included.
    QStringList series() const { return m_lines; }

private:
    bool fail(const QString& why)
    {
        m_error = why;
        return false;
    }

    QString m_service;
    QString m_error;
    QStringList m_lines;
    QMap<QString, double> m_values;
    QMap<QString, QString> m_types;
};

// Prometheus's own check, where it is installed.
bool promtoolAccepts(const QByteArray& text)
{
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    // When promtool is not installed, the check is passed over and the text counts as accepted.
    if (promtool.isEmpty())
        return true;
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    if (!check.waitForStarted())
        return false;
    check.write(text);
    // Closing stdin tells promtool that the text is complete. Without this, waitForFinished would
    // only end at its 30 s limit.
    check.closeWriteChannel();
    if (!check.waitForFinished(30000) || check.exitCode() != 0) {
        qWarning() << check.readAllStandardOutput() << check.readAllStandardError();
        return false;
    }
    return true;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file reads as "<missing>", so comparisons fail and show that text.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void deliveryRecord_data();
    void deliveryRecord();
    void metricsOfACycle();
    void metricsFileNotWritten();
    void metricsFileOnAFullDisk();
    void metricsOfTwoServices();
    void movedWithoutItsNote();
};

void TestRecords::deliveryRecord_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("reply");    // the reply to the final dot
    QTest::addColumn<QByteArray>("id");    // the stored Message-ID, empty: none
    QTest::addColumn<QString>("expected"); // the record after the timestamp; %1 file, %2 size

    QTest::newRow("English") << "en_US.UTF-8"
                             << "250 2.0.0 Ok: queued as 4Fx7ABC" << QByteArray("<notes-1@example.org>")
                             << "Delivered: file [%1], Message-ID <notes-1@example.org>, %2 octets, 2 envelope "
                                "recipient(s), server reply: 250 2.0.0 Ok: queued as 4Fx7ABC";
    // The same record in the French locale, with its own words and spacing.
    QTest::newRow("French") << "fr_FR.UTF-8"
                            << "250 2.0.0 Ok: queued as 4Fx7ABC" << QByteArray("<notes-1@example.org>")
                            << "Remis : fichier [%1], Message-ID <notes-1@example.org>, %2 octets, 2 destinataire(s) "
                               "d'enveloppe, réponse du serveur : 250 2.0.0 Ok: queued as 4Fx7ABC";
    // With no Message-ID field, the record says "None" in its place.
    QTest::newRow("no Message-ID") << "en_US.UTF-8"
                                   << "250 Queued" << QByteArray()
                                   << "Delivered: file [%1], Message-ID None, %2 octets, 2 envelope recipient(s), "
                                      "server reply: 250 Queued";
    // A folded field: the identifier alone, on the line.
    QTest::newRow("Message-ID folded") << "en_US.UTF-8"
                                       << "250 Ok" << QByteArray("\r\n <folded@example.org>")
                                       << "Delivered: file [%1], Message-ID <folded@example.org>, %2 octets, 2 "
                                          "envelope recipient(s), server reply: 250 Ok";
}

void TestRecords::deliveryRecord()
{
    QFETCH(QString, lang);
    QFETCH(QString, reply);
    QFETCH(QByteArray, id);
    QFETCH(QString, expected);

    SmtpTestServer::Options options;
    // Each step is a line of the test server's script. The data column calls this one the reply to
    // the final dot, and the record must quote it.
    options.steps = QStringList{QStringLiteral("DOT: ") + reply};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    // Two envelope recipients, one of them a blind copy.
    ServiceDir service(QJsonObject{{QStringLiteral("resentBcc"), QStringLiteral("archive@example.net")}});
    QVERIFY(service.isValid());
    QVERIFY(service.configure(server.port()));
    QVERIFY(service.add("notes.eml", storedMessage("Meeting notes", id, "Notes of the meeting.\r\n")));

    const ProgramRunner::Result result = runOnce(service, lang);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());
    const QList<SmtpTestServer::Message> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).recipients.size(), 2);
    // The size is that of the message data the server received.
    const QString line = expected.arg(QFile::decodeName(service.source("notes.eml"))).arg(messages.at(0).data.size());
    // The record must be a whole line: at the start of stdout or after a newline, then the
    // timestamp, the escaped text and a newline.
    const QRegularExpression record(QStringLiteral("(^|\\n)%1%2\\n").arg(Timestamp, QRegularExpression::escape(line)));
    QVERIFY2(record.match(result.out).hasMatch(), qPrintable(result.out));
}

void TestRecords::metricsOfACycle()
{
    SmtpTestServer::Options options;
    // Files 3 and 4 carry the words these steps name. The checks below expect the first to be
    // refused and moved and the second to be kept as deferred.
    options.steps = QStringList{QStringLiteral("DOT holding REFUSE-ME: 554 5.6.0 Message refused"),
                                QStringLiteral("DOT holding DEFER-ME: 451 4.3.0 Try again later")};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceDir service;
    QVERIFY(service.isValid());
    // The metrics file gets a directory of its own so that the check for leftover temporary files
    // can list it.
    const QString metricsDir = service.path(QStringLiteral("metrics"));
    QVERIFY(QDir().mkpath(metricsDir));
    const QString metrics = metricsDir + QStringLiteral("/quillpost.prom");
    QVERIFY(service.configure(
        server.port(),
        QJsonObject{{QStringLiteral("failedDir"), service.refusedPath()}, {QStringLiteral("metricsFile"), metrics}}));
    QVERIFY(service.add("1-good.eml", storedMessage("first", "<first@example.org>", "First.\r\n")));
    QVERIFY(service.add("2-good.eml", storedMessage("second", "<second@example.org>", "Second.\r\n")));
    QVERIFY(service.add("3-refused.eml", storedMessage("refused", "<refused@example.org>", "REFUSE-ME\r\n")));
    QVERIFY(service.add("4-deferred.eml", storedMessage("deferred", "<deferred@example.org>", "DEFER-ME\r\n")));
    // Not a message at all.
    QVERIFY(service.add("5-empty.eml", QByteArray()));
    // The oldest of the files that wait: an hour old.
    const qint64 hourAgo = QDateTime::currentSecsSinceEpoch() - 3600;
    // Sets both the access time and the modification time to an hour ago, which is what the age
    // metric is checked against.
    const timeval times[2] = {{hourAgo, 0}, {hourAgo, 0}};
    QVERIFY(::utimes(service.source("5-empty.eml").constData(), times) == 0);

    // Wall-clock seconds with a millisecond fraction, taken before and after the run. They bound
    // every time and duration metric below.
    const double before = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const ProgramRunner::Result first = runOnce(service);
    const double after = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // 4 here, as in movedWithoutItsNote, where messages were kept after a failure. The run in
    // deliveryRecord, where everything went, ends with 0.
    QCOMPARE(first.exitCode, 4);
    // Only the two good messages count as received. The refused one and the deferred one do not.
    QCOMPARE(server.messages().size(), 2);
    // The refusal after the data says so, in the service's words.
    QVERIFY2(first.err.contains(QLatin1String("refused after the message data; server reply: 554 5.6.0 Message "
                                              "refused")),
             qPrintable(first.err));
    QVERIFY(!first.err.contains(QLatin1String("Weird server reply")));

    const QByteArray text = readAll(metrics);
    MetricsText parsed;
    QVERIFY2(parsed.parse(text), qPrintable(parsed.error() + QLatin1Char('\n') + QString::fromUtf8(text)));
    // The empty file counts as unreadable and, like the deferred one, as waiting. The refused one
    // counts both as kept and as moved.
    const QMap<QString, double> expected{
        {QStringLiteral("quillpost_messages_sent_total"), 2},
        {QStringLiteral("quillpost_messages_kept_total{reason=\"refused\"}"), 1},
        {QStringLiteral("quillpost_messages_kept_total{reason=\"deferred\"}"), 1},
        {QStringLiteral("quillpost_messages_kept_total{reason=\"session\"}"), 0},
        {QStringLiteral("quillpost_messages_kept_total{reason=\"unreadable\"}"), 1},
        {QStringLiteral("quillpost_messages_moved_total"), 1},
        {QStringLiteral("quillpost_cycles_total"), 1},
        // The deferred file and the empty one.
        {QStringLiteral("quillpost_files_waiting"), 2},
    };
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(parsed.value(it.key()) == it.value(), qPrintable(it.key() + QLatin1Char('\n') + text));
    // The four series that depend on time, read one by one below, make up the rest: 8 + 4 = 12 in
    // all.
    QCOMPARE(parsed.values().size(), expected.size() + 4);
    const double oldest = parsed.value(QStringLiteral("quillpost_oldest_waiting_file_age_seconds"));
    // At least the hour set by utimes, and at most that plus the run's length plus one second of
    // slack.
    QVERIFY2(oldest >= 3600 && oldest < 3600 + (after - before) + 1, qPrintable(QString::number(oldest)));
    const double duration = parsed.value(QStringLiteral("quillpost_last_cycle_duration_seconds"));
    QVERIFY(duration > 0 && duration < after - before);
    const double accepted = parsed.value(QStringLiteral("quillpost_last_accepted_timestamp_seconds"));
    const double ended = parsed.value(QStringLiteral("quillpost_last_cycle_timestamp_seconds"));
    QVERIFY2(before <= accepted && accepted <= ended && ended <= after,
             qPrintable(QStringLiteral("%1 %2 %3 %4")
                            .arg(before, 0, 'f')
                            .arg(accepted, 0, 'f')
                            .arg(ended, 0, 'f')
                            .arg(after, 0, 'f')));
    QCOMPARE(parsed.type(QStringLiteral("quillpost_files_waiting")), QStringLiteral("gauge"));
    // node_exporter reads it as another user, whatever the service's umask.
    struct stat status = {};
    QVERIFY(::stat(QFile::encodeName(metrics).constData(), &status) == 0);
    // The mask drops the file-type bits, so the permission bits must be exactly 0644.
    QCOMPARE(status.st_mode & 07777, mode_t(0644));

    QVERIFY(promtoolAccepts(text));

    // The next start replaces the file whole: a reader that holds the old
    // one still reads all of it, and no temporary file stays behind.
    const int held = ::open(QFile::encodeName(metrics).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(held >= 0);
    struct stat firstStatus = {};
    // The old file's inode, to tell a file replaced by rename from one rewritten in place.
    QVERIFY(::fstat(held, &firstStatus) == 0);
    const ProgramRunner::Result second = runOnce(service);
    QCOMPARE(second.exitCode, 4);
    // One byte more than the old text, so that a file grown by the second run would show up as a
    // longer read.
    QByteArray kept(text.size() + 1, '\0');
    const ssize_t got = ::pread(held, kept.data(), size_t(kept.size()), 0);
    ::close(held);
    QCOMPARE(kept.left(qsizetype(got)), text);
    struct stat secondStatus = {};
    QVERIFY(::stat(QFile::encodeName(metrics).constData(), &secondStatus) == 0);
    // A new inode means the file was replaced, not rewritten through the same inode.
    QVERIFY(secondStatus.st_ino != firstStatus.st_ino);
    // Only the metrics file is left, so no temporary file remains.
    QCOMPARE(QDir(metricsDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("quillpost.prom")});
    // Counters start again at 0 with each start.
    MetricsText again;
    QVERIFY2(again.parse(readAll(metrics)), qPrintable(again.error()));
    // The second run finds only the deferred file and the empty one, which are counted again, and
    // it sends nothing. The last-accepted timestamp is 0 because nothing was accepted since this
    // start.
    QCOMPARE(again.value(QStringLiteral("quillpost_messages_sent_total")), 0.0);
    QCOMPARE(again.value(QStringLiteral("quillpost_messages_kept_total{reason=\"deferred\"}")), 1.0);
    QCOMPARE(again.value(QStringLiteral("quillpost_messages_kept_total{reason=\"unreadable\"}")), 1.0);
    QCOMPARE(again.value(QStringLiteral("quillpost_cycles_total")), 1.0);
    QCOMPARE(again.value(QStringLiteral("quillpost_last_accepted_timestamp_seconds")), 0.0);
}

void TestRecords::metricsFileNotWritten()
{
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceDir service;
    QVERIFY(service.isValid());
    // A directory where the file should be: no file can take its place.
    const QString metrics = service.path(QStringLiteral("quillpost.prom"));
    // A directory takes the place where the metrics file should go.
    QVERIFY(QDir().mkpath(metrics));
    QVERIFY(service.configure(server.port(), QJsonObject{{QStringLiteral("metricsFile"), metrics}}));
    QVERIFY(service.addMessage());

    // One error line, and the message goes all the same.
    const ProgramRunner::Result result = runOnce(service);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(server.messages().size(), 1);
    // ^ and $ span the whole of stderr, so exactly one line may be written there.
    const QRegularExpression said(QStringLiteral("^%1Metrics file \\[%2\\] not written: [^\\n]+\\n$")
                                      .arg(Timestamp, QRegularExpression::escape(metrics)));
    QVERIFY2(said.match(result.err).hasMatch(), qPrintable(result.err));
    // The pattern with a star and hidden names shows that no temporary file sits next to the
    // directory.
    QCOMPARE(QDir(service.dirPath())
                 .entryList(QStringList{QStringLiteral("quillpost.prom*")}, QDir::AllEntries | QDir::Hidden),
             QStringList{QStringLiteral("quillpost.prom")});
}

void TestRecords::metricsFileOnAFullDisk()
{
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceDir service;
    QVERIFY(service.isValid());
    const QString metricsDir = service.path(QStringLiteral("metrics"));
    QVERIFY(QDir().mkpath(metricsDir));
    const QByteArray mountPoint = QFile::encodeName(metricsDir);
    // 64 KiB leaves room for the first metrics file, then gets filled on purpose. The test is
    // skipped where mounting is not allowed.
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=64k") != 0)
        QSKIP(qPrintable(QStringLiteral("no tmpfs to mount: ") + qt_error_string(errno)));
    // Unmounts at every exit from the test. mountPoint outlives this guard.
    const std::unique_ptr<const char, int (*)(const char*)> unmount(mountPoint.constData(), &::umount);
    const QString metrics = metricsDir + QStringLiteral("/quillpost.prom");
    QVERIFY(service.configure(server.port(), QJsonObject{{QStringLiteral("metricsFile"), metrics}}));
    QVERIFY(service.addMessage());
    QCOMPARE(runOnce(service).exitCode, 0);
    const QByteArray written = readAll(metrics);
    // The first run wrote a complete file. This is the content that must survive the failed write
    // later on.
    QVERIFY(written.contains("quillpost_messages_sent_total{quillpost_service=\"quillpost\"} 1\n"));

    // Whatever room is left goes to a file of its own.
    QFile filler(metricsDir + QStringLiteral("/filler"));
    QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray block(1024, 'f');
    // Unbuffered writes of 1 KiB blocks go on until one comes up short or fails, which leaves the
    // filesystem full.
    while (filler.write(block) == block.size()) {
    }
    filler.close();

    // The last good file stays, and one line says why it was not replaced.
    QVERIFY(service.addMessage());
    const ProgramRunner::Result result = runOnce(service);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(server.messages().size(), 2);
    const QRegularExpression said(
        QStringLiteral("^%1Metrics file \\[%2\\] not written: %3\\n$")
            .arg(Timestamp, QRegularExpression::escape(metrics), QRegularExpression::escape(qt_error_string(ENOSPC))));
    QVERIFY2(said.match(result.err).hasMatch(), qPrintable(result.err));
    // The file written by the first run is still there, byte for byte.
    QCOMPARE(readAll(metrics), written);
    QCOMPARE(QDir(metricsDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("filler"), QStringLiteral("quillpost.prom")}));
}

// Two services (two instances of the template unit) writing into one
// collector directory: each series names its service, so that the
// collector, which merges the files, finds no series twice.
void TestRecords::metricsOfTwoServices()
{
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceDir service;
    QVERIFY(service.isValid());
    const QString metricsDir = service.path(QStringLiteral("metrics"));
    QVERIFY(QDir().mkpath(metricsDir));
    QVERIFY(service.configure(server.port()));
    QFile base(service.configPath());
    QVERIFY(base.open(QIODevice::ReadOnly));
    // The configuration ServiceDir wrote serves as the common base. Each instance adds its own
    // metrics file and name.
    const QJsonObject common = QJsonDocument::fromJson(base.readAll()).object();
    QVERIFY(!common.isEmpty());

    struct Instance {
        QString file;    // the configuration file's name
        QString name;    // its "serviceName", if any
        QString service; // the label expected
    };
    // For alpha, without "serviceName", the label is expected to be the configuration file's base
    // name. For beta, it is the "serviceName" given.
    const QList<Instance> instances{
        {QStringLiteral("alpha.json"), QString(), QStringLiteral("alpha")},
        {QStringLiteral("beta.json"), QStringLiteral("relay-b"), QStringLiteral("relay-b")},
    };
    QStringList everySeries;
    for (const Instance& instance : instances) {
        QJsonObject config = common;
        // Each file is named after the label it should carry, and both files go into one
        // directory, as a collector would read them.
        const QString metrics = metricsDir + QLatin1Char('/') + instance.service + QStringLiteral(".prom");
        config.insert(QStringLiteral("metricsFile"), metrics);
        if (!instance.name.isEmpty())
            config.insert(QStringLiteral("serviceName"), instance.name);
        const QString path = service.path(instance.file);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());
        file.close();
        const ProgramRunner::Result result =
            ProgramRunner::run(OnePassDeleting + QStringList{path}, ProgramRunner::environment(), 120000);
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        const QByteArray text = readAll(metrics);
        // Each file is parsed expecting its own service label first.
        MetricsText parsed(instance.service);
        QVERIFY2(parsed.parse(text), qPrintable(parsed.error() + QLatin1Char('\n') + QString::fromUtf8(text)));
        QVERIFY(promtoolAccepts(text));
        everySeries += parsed.series();
    }
    QVERIFY(!everySeries.isEmpty());
    // Series are kept with their labels, so a duplicate across the two files would shrink the set
    // below the list's length.
    QCOMPARE(QSet<QString>(everySeries.cbegin(), everySeries.cend()).size(), everySeries.size());
}

// A refused message whose note cannot be written (its name is taken by a
// directory) has left the source directory all the same: it counts as
// moved, not as waiting, and one line says that its note is missing.
void TestRecords::movedWithoutItsNote()
{
    SmtpTestServer::Options options;
    options.steps = QStringList{QStringLiteral("DOT holding REFUSE-ME: 554 5.6.0 Message refused")};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceDir service;
    QVERIFY(service.isValid());
    const QString metrics = service.path(QStringLiteral("quillpost.prom"));
    QVERIFY(service.configure(
        server.port(),
        QJsonObject{{QStringLiteral("failedDir"), service.refusedPath()}, {QStringLiteral("metricsFile"), metrics}}));
    QVERIFY(service.add("1-good.eml", storedMessage("good", "<good@example.org>", "Good.\r\n")));
    QVERIFY(service.add("2-refused.eml", storedMessage("refused", "<refused@example.org>", "REFUSE-ME\r\n")));
    const QByteArray note = service.refused("2-refused.eml.txt");
    // With a directory at the note's path, writing the note fails with EISDIR.
    QVERIFY(::mkdir(note.constData(), 0700) == 0);

    const ProgramRunner::Result result = runOnce(service);
    QCOMPARE(result.exitCode, 4);
    QCOMPARE(server.messages().size(), 1);
    // The message itself was moved, even though its note could not be written.
    QVERIFY(QFile::exists(QFile::decodeName(service.refused("2-refused.eml"))));
    QCOMPARE(QDir(service.sourcePath()).entryList(QDir::Files), QStringList());
    const QString moved = QFile::decodeName(service.refused("2-refused.eml"));
    // Stderr must end with the line of the move, followed directly by the line about the missing
    // note. %4 is the note's path and %5 the system's text for EISDIR.
    const QRegularExpression said(
        QStringLiteral("\\n%1Message of file \\[%2\\] refused: moved to \\[%3\\]\\n%1The note of the message moved to "
                       "\\[%3\\] is missing: Cannot write note \\[%4\\]: %5\\n$")
            .arg(Timestamp, QRegularExpression::escape(QFile::decodeName(service.source("2-refused.eml"))),
                 QRegularExpression::escape(moved), QRegularExpression::escape(QFile::decodeName(note)),
                 QRegularExpression::escape(qt_error_string(EISDIR))));
    QVERIFY2(said.match(result.err).hasMatch(), qPrintable(result.err));

    const QByteArray text = readAll(metrics);
    MetricsText parsed;
    QVERIFY2(parsed.parse(text), qPrintable(parsed.error() + QLatin1Char('\n') + QString::fromUtf8(text)));
    QCOMPARE(parsed.value(QStringLiteral("quillpost_messages_moved_total")), 1.0);
    QCOMPARE(parsed.value(QStringLiteral("quillpost_messages_kept_total{reason=\"refused\"}")), 1.0);
    // The moved file is no longer counted as waiting, as the comment above the test says.
    QCOMPARE(parsed.value(QStringLiteral("quillpost_files_waiting")), 0.0);
    // The summary counts it kept after a failure; nothing is left.
    QVERIFY2(result.out.contains(QLatin1String(": 2 file(s) found, 1 sent, 1 kept after a failure, 0 skipped")),
             qPrintable(result.out));
}

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
