// The service's trace called from several threads at once: every call's
// lines come out whole, in the order of each thread's calls, with the
// priority of their kind when the stream is the journal's.

#include "OutputCapture.h"

#include <Trace.h>

#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each of the six threads makes 300 rounds, and each round writes one line to standard output, one
// warning and one error to standard error, and one three-line block.
constexpr int Threads = 6;
constexpr int Calls = 300;

// Splits captured text at newlines and drops the empty piece that a trailing newline leaves, so
// "a\nb\n" gives two lines and empty text gives none.
QList<QByteArray> linesOf(const QByteArray& text)
{
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class TestTrace : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void linesStayWholeAcrossThreads_data();
    void linesStayWholeAcrossThreads();
};

void TestTrace::linesStayWholeAcrossThreads_data()
{
    // With true, JOURNAL_STREAM names the captured standard error, so the trace should prefix its
    // standard-error lines with a priority.
    QTest::addColumn<bool>("errOnJournal");
    QTest::newRow("standard error on the journal") << true;
    QTest::newRow("no journal") << false;
}

void TestTrace::linesStayWholeAcrossThreads()
{
    QFETCH(bool, errOnJournal);
    QByteArray out;
    QByteArray err;
    {
        OutputCapture outCapture(stdout);
        OutputCapture errCapture(stderr);
        QVERIFY(outCapture.isActive() && errCapture.isActive());
        // Taken after the capture starts, so the device and inode are those of the stream standing
        // in for standard error, not the terminal's.
        struct stat status = {};
        QVERIFY(::fstat(STDERR_FILENO, &status) == 0);
        // JOURNAL_STREAM holds "device:inode" of the journal's stream; only a match with standard
        // error's own pair marks it as the journal.
        if (errOnJournal)
            qputenv("JOURNAL_STREAM",
                    QByteArray::number(quint64(status.st_dev)) + ':' + QByteArray::number(quint64(status.st_ino)));
        else
            qunsetenv("JOURNAL_STREAM");
        // The variable is cleared just after this line, so only what Trace took while it was being
        // built can decide the prefix.
        Trace trace{QLocale(QLocale::English)};
        qunsetenv("JOURNAL_STREAM");

        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < Threads; ++t) {
            // Every thread shares the one Trace by reference; it outlives them because all threads
            // are waited on before the block ends.
            threads.emplace_back(QThread::create([&trace, t] {
                const QString name = QString::number(t);
                for (int i = 0; i < Calls; ++i) {
                    const QString call = QString::number(i);
                    trace.out(QStringLiteral("T%1 out %2"), 2, {name, call});
                    trace.warn(QStringLiteral("T%1 warn %2"), 2, {name, call});
                    trace.err(QStringLiteral("T%1 err %2"), 2, {name, call});
                    trace.outLine(QStringLiteral("T%1 block %2 a\nT%1 block %2 b\nT%1 block %2 c").arg(name, call));
                }
            }));
        }
        for (auto& thread : threads)
            thread->start();
        for (auto& thread : threads)
            QVERIFY(thread->wait(60000));
        // Collected only after every thread has ended, so no call can still be writing.
        out = outCapture.finish();
        err = errCapture.finish();
    }

    // Standard output: never on the journal here, so no prefix.
    static const QRegularExpression outLine(QStringLiteral("^\\[[^]\\n]+\\] T(\\d) out (\\d+)$"));
    static const QRegularExpression blockLine(QStringLiteral("^T(\\d) block (\\d+) ([abc])$"));
    QList<int> nextOut(Threads, 0);
    QList<int> nextBlock(Threads, 0);
    const QList<QByteArray> outLines = linesOf(out);
    // 6 threads × 300 rounds × (1 single line + 3 block lines) = 7200 lines; a lost or split write
    // changes the count.
    QCOMPARE(outLines.size(), Threads * Calls * 4);
    for (qsizetype n = 0; n < outLines.size(); ++n) {
        const QString line = QString::fromUtf8(outLines.at(n));
        const QRegularExpressionMatch single = outLine.match(line);
        if (single.hasMatch()) {
            const int t = single.captured(1).toInt();
            // Per-thread counter: each thread's single lines must appear as 0, 1, 2, … in the
            // order it called, whatever the interleaving with other threads.
            QCOMPARE(single.captured(2).toInt(), nextOut[t]++);
            continue;
        }
        // A block's three lines, together.
        const QRegularExpressionMatch block = blockLine.match(line);
        // Any line that is not a single line must open a block with its "a" line; a stray "b" or
        // "c" means another thread's line cut into a block.
        QVERIFY2(block.hasMatch() && block.captured(3) == QLatin1String("a"), qPrintable(line));
        const int t = block.captured(1).toInt();
        QCOMPARE(block.captured(2).toInt(), nextBlock[t]++);
        QVERIFY(n + 2 < outLines.size());
        QCOMPARE(QString::fromUtf8(outLines.at(n + 1)),
                 QStringLiteral("T%1 block %2 b").arg(block.captured(1), block.captured(2)));
        QCOMPARE(QString::fromUtf8(outLines.at(n + 2)),
                 QStringLiteral("T%1 block %2 c").arg(block.captured(1), block.captured(2)));
        // Skips the block's "b" and "c" lines, already checked, so the loop resumes at the next
        // call's first line.
        n += 2;
    }

    // The optional leading group captures a priority such as "<4>"; the bracketed part, as on
    // standard output, is anything up to "]" on one line.
    static const QRegularExpression errLine(QStringLiteral("^(<\\d>)?\\[[^]\\n]+\\] T(\\d) (warn|err) (\\d+)$"));
    QList<int> nextWarn(Threads, 0);
    QList<int> nextErr(Threads, 0);
    const QList<QByteArray> errLines = linesOf(err);
    // 6 × 300 × (1 warning + 1 error) = 3600 lines on standard error.
    QCOMPARE(errLines.size(), Threads * Calls * 2);
    for (const QByteArray& bytes : errLines) {
        const QString line = QString::fromUtf8(bytes);
        const QRegularExpressionMatch match = errLine.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        const bool warning = match.captured(3) == QLatin1String("warn");
        // On the journal a warning needs "<4>" and an error "<3>"; without it the prefix must be
        // absent, since captured(1) is then empty.
        const QString prefix = errOnJournal ? (warning ? QStringLiteral("<4>") : QStringLiteral("<3>")) : QString();
        QVERIFY2(match.captured(1) == prefix, qPrintable(line));
        const int t = match.captured(2).toInt();
        // Warnings and errors keep separate per-thread counters, so each kind stays in call order
        // even though they share one stream.
        QCOMPARE(match.captured(4).toInt(), warning ? nextWarn[t]++ : nextErr[t]++);
    }
}

QTEST_GUILESS_MAIN(TestTrace)
#include "tst_trace.moc"
