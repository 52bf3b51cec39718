// The program's lines on the systemd journal. When JOURNAL_STREAM names the
// stream that standard output or standard error is (systemd gives a service
// "DEVICE:INODE" of its journal stream), each line of that stream starts
// with its priority, "<3>" to "<7>"; elsewhere the lines are as they are.
// The program runs with its output in files, whose identities the test puts
// in JOURNAL_STREAM.

#include "ProgramRunner.h"
#include "ServiceDir.h"
#include "SmtpTestServer.h"

#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

const QString Bin = QStringLiteral(QUILLPOST_BIN);

struct Output {
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err; // empty when merged into out
};

bool identity(const QString& path, quint64& device, quint64& inode)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    device = quint64(status.st_dev);
    inode = quint64(status.st_ino);
    return true;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// Runs the program with standard output and standard error in files of dir,
// or both in one file when merged (as systemd gives a service one stream
// for both). journalStream: the value of JOURNAL_STREAM, in which %outdev,
// %outino, %errdev and %errino stand for the identities of those files,
// %errdevhex for the device in hexadecimal, %errdevnext for the device plus
// one, %otherdev and %otherino for another file; null: unset.
Output run(const QStringList& arguments, const QString& dir, bool merged, QString journalStream,
           QProcessEnvironment environment = ProgramRunner::environment())
{
    const QString outPath = dir + QStringLiteral("/out");
    const QString errPath = merged ? outPath : dir + QStringLiteral("/err");
    const QString otherPath = dir + QStringLiteral("/other");
    quint64 outDevice, outInode, errDevice, errInode, otherDevice, otherInode;
    for (const QString& path : {outPath, errPath, otherPath}) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
    }
    if (!identity(outPath, outDevice, outInode) || !identity(errPath, errDevice, errInode)
        || !identity(otherPath, otherDevice, otherInode))
        return {};
    if (!journalStream.isNull()) {
        journalStream.replace(QStringLiteral("%errdevhex"), QString::number(errDevice, 16))
            .replace(QStringLiteral("%errdevnext"), QString::number(errDevice + 1))
            .replace(QStringLiteral("%outdev"), QString::number(outDevice))
            .replace(QStringLiteral("%outino"), QString::number(outInode))
            .replace(QStringLiteral("%errdev"), QString::number(errDevice))
            .replace(QStringLiteral("%errino"), QString::number(errInode))
            .replace(QStringLiteral("%otherdev"), QString::number(otherDevice))
            .replace(QStringLiteral("%otherino"), QString::number(otherInode));
        environment.insert(QStringLiteral("JOURNAL_STREAM"), journalStream);
    } else {
        environment.remove(QStringLiteral("JOURNAL_STREAM"));
    }

    QProcess process;
    process.setProcessEnvironment(environment);
    // Opened without truncation: the files keep the identities read above.
    process.setStandardOutputFile(outPath, QIODevice::Append);
    if (merged)
        process.setProcessChannelMode(QProcess::MergedChannels);
    else
        process.setStandardErrorFile(errPath, QIODevice::Append);
    process.start(Bin, arguments);
    Output output;
    if (!process.waitForStarted() || !process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return output;
    }
    output.finished = process.exitStatus() == QProcess::NormalExit;
    output.exitCode = process.exitCode();
    output.out = readAll(outPath);
    if (!merged)
        output.err = readAll(errPath);
    return output;
}

// A line's priority prefix, -1 when it has none; line loses it.
int takePriority(QByteArray& line)
{
    static const QRegularExpression prefix(QStringLiteral("^<([0-7])>"));
    const QRegularExpressionMatch match = prefix.match(QString::fromUtf8(line));
    if (!match.hasMatch())
        return -1;
    line.remove(0, 3);
    return match.captured(1).toInt();
}

QList<QByteArray> linesOf(const QByteArray& text)
{
    QList<QByteArray> lines = text.split('\n');
    // The text ends with a line end.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Why text's lines do not all carry a prefix (or none does, when priority
// is -1): the first line that does not, or an empty text when they do. The
// error lines (a file that failed, the session that failed) must carry
// errorPriority, the others priority.
QString unexpectedLine(const QByteArray& text, int priority, int errorPriority)
{
    static const QRegularExpression error(QStringLiteral("\\] (void EmailResender::onTimeout\\(\\) -> File \\[|SMTP "
                                                         "session failed)"));
    const QList<QByteArray> lines = linesOf(text);
    if (lines.isEmpty())
        return QStringLiteral("no line at all");
    for (QByteArray line : lines) {
        const QByteArray shown = line;
        const int found = takePriority(line);
        int wanted = -1;
        if (priority >= 0)
            wanted = error.match(QString::fromUtf8(line)).hasMatch() ? errorPriority : priority;
        if (found != wanted)
            return QStringLiteral("priority %1, not %2: %3").arg(found).arg(wanted).arg(QString::fromUtf8(shown));
    }
    return QString();
}

} // namespace

class TestJournal : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void journalStreamNamesTheStream_data();
    void journalStreamNamesTheStream();
    void eachKindOfLine_data();
    void eachKindOfLine();

private:
    QTemporaryDir m_dir;
};

void TestJournal::journalStreamNamesTheStream_data()
{
    QTest::addColumn<QString>("journalStream"); // see run(); null: unset
    QTest::addColumn<bool>("merged");
    QTest::addColumn<bool>("outOnJournal");
    QTest::addColumn<bool>("errOnJournal");

    QTest::newRow("unset") << QString() << false << false << false;
    QTest::newRow("unset, one stream for both") << QString() << true << false << false;
    QTest::newRow("standard error's stream") << "%errdev:%errino" << false << false << true;
    QTest::newRow("standard output's stream") << "%outdev:%outino" << false << true << false;
    QTest::newRow("one stream for both") << "%outdev:%outino" << true << true << true;
    QTest::newRow("another file") << "%otherdev:%otherino" << false << false << false;
    QTest::newRow("same inode, another device") << "%errdevnext:%errino" << false << false << false;
    QTest::newRow("empty") << "" << false << false << false;
    QTest::newRow("device only") << "%errdev" << false << false << false;
    QTest::newRow("no inode") << "%errdev:" << false << false << false;
    QTest::newRow("no device") << ":%errino" << false << false << false;
    QTest::newRow("another separator") << "%errdev;%errino" << false << false << false;
    QTest::newRow("doubled separator") << "%errdev::%errino" << false << false << false;
    QTest::newRow("a third field") << "%errdev:%errino:0" << false << false << false;
    QTest::newRow("blank before") << " %errdev:%errino" << false << false << false;
    QTest::newRow("blank after") << "%errdev:%errino " << false << false << false;
    QTest::newRow("line end after") << "%errdev:%errino\n" << false << false << false;
    QTest::newRow("sign") << "+%errdev:%errino" << false << false << false;
    QTest::newRow("hexadecimal device") << "0x%errdevhex:%errino" << false << false << false;
    QTest::newRow("past 64 bits") << "%errdev:18446744073709551616%errino" << false << false << false;
}

void TestJournal::journalStreamNamesTheStream()
{
    QFETCH(QString, journalStream);
    QFETCH(bool, merged);
    QFETCH(bool, outOnJournal);
    QFETCH(bool, errOnJournal);

    // One pass with nothing listening: lines on both streams, the errors
    // of a file and of its session on standard error.
    ServiceDir service;
    QVERIFY(service.configure(SmtpTestServer::closedPort(), {{QStringLiteral("oneShot"), true}}));
    QVERIFY(service.addMessage());
    const Output output = run({service.configPath()}, m_dir.path(), merged, journalStream);
    QVERIFY(output.finished);
    QCOMPARE(output.exitCode, 4);

    const QString outcome = unexpectedLine(output.out, outOnJournal ? 6 : -1, errOnJournal ? 3 : -1);
    QVERIFY2(outcome.isEmpty(), qPrintable(outcome + QLatin1Char('\n') + QString::fromUtf8(output.out)));
    if (!merged) {
        const QString errors = unexpectedLine(output.err, errOnJournal ? 3 : -1, errOnJournal ? 3 : -1);
        QVERIFY2(errors.isEmpty(), qPrintable(errors + QLatin1Char('\n') + QString::fromUtf8(output.err)));
    }
    // The same lines either way.
    const QByteArray all = output.out + output.err;
    QVERIFY(all.contains("] End of cycle in "));
    QVERIFY(all.contains("] SMTP session failed ("));
}

void TestJournal::eachKindOfLine_data()
{
    QTest::addColumn<QStringList>("arguments"); // "%config" stands for the configuration file
    QTest::addColumn<QString>("verbose");       // the protocol trace; empty: none
    QTest::addColumn<int>("exitCode");
    // "N regex": every line that matches is at priority N, and one line at
    // least matches; every other line is at priority others (-1: at any,
    // but with a prefix).
    QTest::addColumn<QStringList>("rules");
    QTest::addColumn<int>("others");

    const QString config = QStringLiteral("%config");
    const QString banner = QStringLiteral("6 ^ravelle v1\\.1\\.0 ");
    QTest::newRow("help") << QStringList{QStringLiteral("-h")} << QString() << 0
                          << QStringList{banner, QStringLiteral("6 ^  --check-config ")} << 6;
    QTest::newRow("version") << QStringList{QStringLiteral("-v")} << QString() << 0
                             << QStringList{QStringLiteral("6 ^quillpost 1\\.1\\.0 ")} << 6;
    QTest::newRow("unknown option") << QStringList{QStringLiteral("-x"), config} << QString() << 1
                                    << QStringList{banner, QStringLiteral("3 ^quillpost: Unknown option 'x'\\.$")} << 6;
    QTest::newRow("configuration that does not load")
        << QStringList{QStringLiteral("/nonexistent/quillpost.json")} << QString() << 1
        << QStringList{QStringLiteral("3 Failed to load configuration: "), QStringLiteral("6 ^Usage: ")} << 6;
    QTest::newRow("configuration check that fails")
        << QStringList{QStringLiteral("--check-config"), QStringLiteral("/nonexistent/quillpost.json")} << QString()
        << 1 << QStringList{QStringLiteral("3 ^\\[[^]]+\\] Failed to load configuration: ")} << 6;
    QTest::newRow("configuration check that passes")
        << QStringList{QStringLiteral("--check-config"), config} << QString() << 0
        << QStringList{QStringLiteral("6 ^\\[[^]]+\\] Configuration file \\[.+\\] checked")} << 6;
    // The server refuses the message for good: an error, the protocol trace
    // around it at the debug priority, the cycle's summary at info.
    const QStringList refused{QStringLiteral("3 ^\\[[^]]+\\] void EmailResender::onTimeout\\(\\) -> File \\[.+554 "),
                              QStringLiteral("6 ^\\[[^]]+\\] End of cycle in ")};
    QTest::newRow("dialogue trace") << QStringList{config} << "commands" << 4
                                    << refused
            + QStringList{QStringLiteral("7 ^\\* "), QStringLiteral("7 ^> "), QStringLiteral("7 ^< ")}
                                    << 6;
    // libcurl's own text goes out as it comes, its lines unknown here.
    QTest::newRow("full trace") << QStringList{config} << "all" << 4
                                << refused
            + QStringList{QStringLiteral("7 ^(<=|=>) "), QStringLiteral("7 ^[0-9a-f]{4}: ")}
                                << -1;
}

void TestJournal::eachKindOfLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, verbose);
    QFETCH(int, exitCode);
    QFETCH(QStringList, rules);
    QFETCH(int, others);

    SmtpTestServer::Options options;
    options.steps = QStringList{QStringLiteral("DOT: 554 5.7.1 Content rejected by policy")};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceDir service;
    QJsonObject changes{{QStringLiteral("oneShot"), true}};
    if (!verbose.isEmpty())
        changes.insert(QStringLiteral("verbose"), verbose);
    QVERIFY(service.configure(server.port(), changes));
    QVERIFY(service.addMessage());
    arguments.replaceInStrings(QStringLiteral("%config"), service.configPath());

    // As under systemd: one stream for both, the journal's.
    const Output output = run(arguments, m_dir.path(), true, QStringLiteral("%outdev:%outino"));
    QVERIFY(output.finished);
    QCOMPARE(output.exitCode, exitCode);

    QList<QPair<int, QRegularExpression>> patterns;
    for (const QString& rule : rules)
        patterns.append({rule.left(1).toInt(), QRegularExpression(rule.mid(2))});
    QList<int> matched(patterns.size(), 0);
    for (QByteArray line : linesOf(output.out)) {
        const QByteArray shown = line;
        const int priority = takePriority(line);
        int wanted = others;
        const QString text = QString::fromUtf8(line);
        for (qsizetype i = 0; i < patterns.size(); ++i) {
            if (patterns.at(i).second.match(text).hasMatch()) {
                wanted = patterns.at(i).first;
                ++matched[i];
                break;
            }
        }
        QVERIFY2(wanted < 0 ? priority >= 0 : priority == wanted, shown.constData());
    }
    for (qsizetype i = 0; i < patterns.size(); ++i)
        QVERIFY2(matched.at(i) > 0, qPrintable(rules.at(i) + QLatin1Char('\n') + QString::fromUtf8(output.out)));
}

QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
