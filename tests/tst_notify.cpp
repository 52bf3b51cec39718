// The program under a service manager: what it tells systemd through
// NOTIFY_SOCKET (sd_notify(3)), read from a datagram socket the test owns.

#include "NotifySocket.h"
#include "ProgramRunner.h"
#include "ServiceDir.h"
#include "SmtpTestServer.h"

#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

#include <unistd.h>

namespace {

// Every run deletes what it sent.
const QJsonObject Deleting{{QStringLiteral("delete"), true}};

QProcessEnvironment notifyEnvironment(const NotifySocket& socket, const QString& lang = QStringLiteral("en_US.UTF-8"))
{
    QProcessEnvironment environment = ProgramRunner::environment(lang);
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), socket.path());
    environment.remove(QStringLiteral("WATCHDOG_USEC"));
    environment.remove(QStringLiteral("WATCHDOG_PID"));
    return environment;
}

// The longest time between two pings, counting from fromMs to toMs.
qint64 longestGap(const QList<qint64>& pings, qint64 fromMs, qint64 toMs)
{
    qint64 longest = 0;
    qint64 last = fromMs;
    for (qint64 ping : pings) {
        longest = qMax(longest, ping - last);
        last = ping;
    }
    return qMax(longest, toMs - last);
}

} // namespace

class TestNotify : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void lifecycle_data();
    void lifecycle();
    void watchdogInterval_data();
    void watchdogInterval();
    void watchdogDuringATransfer_data();
    void watchdogDuringATransfer();
    void reloadDuringACycleNotifiesWhenItRuns();
    void failedReloadStaysInTheStatus_data();
    void failedReloadStaysInTheStatus();
};

void TestNotify::lifecycle_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("summary"); // the status after the first cycle, its duration masked
    QTest::newRow("English")
        << "en_US.UTF-8"
        << "STATUS=End of cycle in # s: 1 file(s) found, 1 sent, 0 kept after a failure, 0 skipped "
           "(held by another instance or still being written), 0 left for the next cycle";
    QTest::newRow("French")
        << "fr_FR.UTF-8"
        << "STATUS=Fin du cycle en # s : 1 fichier(s) trouvé(s), 1 envoyé(s), 0 conservé(s) après "
           "un échec, 0 ignoré(s) (pris par une autre instance ou en cours d'écriture), 0 laissé(s) "
           "pour le cycle suivant";
}

void TestNotify::lifecycle()
{
    QFETCH(QString, lang);
    QFETCH(QString, summary);
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    NotifySocket socket;
    QVERIFY(socket.isValid());
    ServiceDir service(Deleting);
    QVERIFY(service.configure(server.port()));
    QVERIFY(service.addMessage());

    ProgramRunner program(notifyEnvironment(socket, lang));
    QVERIFY(program.start({service.configPath()}));
    QVERIFY(socket.waitFor("READY=1"));
    QVERIFY(socket.waitFor("STATUS="));
    QVERIFY(server.waitForMessages(1));
    QVERIFY(program.sendSignal(SIGHUP));
    QVERIFY(socket.waitFor("RELOADING=1"));
    QVERIFY(socket.waitFor("READY=1"));
    QVERIFY(program.sendSignal(SIGTERM));
    QVERIFY(socket.waitFor("STOPPING=1"));
    const ProgramRunner::Result result = program.finish();
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());

    static const QRegularExpression duration(QStringLiteral("(in|en) \\d+[.,]\\d s"));
    QList<QByteArray> states = socket.states();
    QCOMPARE(states.size(), 5);
    QCOMPARE(states.at(0), QByteArray("READY=1"));
    const QString status = QString::fromUtf8(states.at(1)).replace(duration, QStringLiteral("\\1 # s"));
    QCOMPARE(status, summary);
    // The status is the cycle's summary line, as traced.
    QVERIFY2(result.out.contains(QLatin1String("] ") + QString::fromUtf8(states.at(1)).mid(7) + QLatin1Char('\n')),
             qPrintable(result.out));
    QVERIFY2(QRegularExpression(QStringLiteral("^RELOADING=1\nMONOTONIC_USEC=\\d+$"))
                 .match(QString::fromLatin1(states.at(2)))
                 .hasMatch(),
             states.at(2).constData());
    QCOMPARE(states.at(3), QByteArray("READY=1"));
    QCOMPARE(states.at(4), QByteArray("STOPPING=1"));
    // Without WATCHDOG_USEC, no ping.
    QVERIFY(socket.pings().isEmpty());
}

void TestNotify::watchdogInterval_data()
{
    QTest::addColumn<QString>("usec"); // WATCHDOG_USEC; empty: unset
    QTest::addColumn<QString>("pid");  // WATCHDOG_PID: "program", "other" or empty (unset)
    QTest::addColumn<bool>("pinging");
    QTest::newRow("1 s, no pid") << "1000000" << QString() << true;
    QTest::newRow("1 s, pid of the program") << "1000000"
                                             << "program" << true;
    QTest::newRow("1 s, pid of another process") << "1000000"
                                                 << "other" << false;
    QTest::newRow("no WATCHDOG_USEC") << QString() << QString() << false;
}

void TestNotify::watchdogInterval()
{
    QFETCH(QString, usec);
    QFETCH(QString, pid);
    QFETCH(bool, pinging);
    NotifySocket socket;
    QVERIFY(socket.isValid());
    ServiceDir service(Deleting);
    QVERIFY(service.configure(SmtpTestServer::closedPort(), {{QStringLiteral("waitingTime"), 1}}));

    QProcessEnvironment environment = notifyEnvironment(socket);
    if (!usec.isEmpty())
        environment.insert(QStringLiteral("WATCHDOG_USEC"), usec);
    if (pid == QLatin1String("other"))
        environment.insert(QStringLiteral("WATCHDOG_PID"), QString::number(::getpid()));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setStandardOutputFile(QProcess::nullDevice());
    if (pid == QLatin1String("program")) {
        // The shell gives its own pid, then becomes the program.
        program.start(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"), QStringLiteral("WATCHDOG_PID=$$ exec \"$0\" \"$@\""),
                       QStringLiteral(QUILLPOST_BIN), service.configPath()});
    } else {
        program.start(QStringLiteral(QUILLPOST_BIN), {service.configPath()});
    }
    QVERIFY(program.waitForStarted());
    QVERIFY(socket.waitFor("READY=1"));
    const qint64 ready = socket.nowMs();
    // The first cycle comes within this time.
    socket.readFor(4000);
    const qint64 end = socket.nowMs();
    ::kill(pid_t(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitCode(), 0);

    const QList<qint64> pings = socket.pings();
    if (!pinging) {
        QVERIFY(pings.isEmpty());
        return;
    }
    // Every half second; the watchdog would fire after a whole one.
    QVERIFY2(pings.size() >= 6, qPrintable(QString::number(pings.size())));
    const qint64 gap = longestGap(socket.pings(ready), ready, end);
    QVERIFY2(gap < 1000, qPrintable(QString::number(gap)));
}

void TestNotify::watchdogDuringATransfer_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("stallTimeout");
    QTest::addColumn<bool>("alive"); // no gap as long as the watchdog's interval
    // Seven replies, each 1.2 s late: the cycle holds the event loop some
    // nine seconds, but the server keeps answering.
    const QString late = QStringLiteral(": after 1.2 s: ");
    QTest::newRow("a slow server that answers")
        << QStringList{QStringLiteral("GREETING") + late + QStringLiteral("220 fault.test ESMTP"),
                       QStringLiteral("EHLO") + late + QStringLiteral("250 fault.test"),
                       QStringLiteral("MAIL") + late + QStringLiteral("250 2.1.0 Ok"),
                       QStringLiteral("RCPT") + late + QStringLiteral("250 2.1.5 Ok"),
                       QStringLiteral("DATA") + late + QStringLiteral("354 Go ahead"),
                       QStringLiteral("DOT") + late + QStringLiteral("250 2.0.0 Ok")}
        << 30 << true;
    // Silent until the session gives up on it, 8 s later: the watchdog
    // sees the cycle stand still.
    QTest::newRow("a server that never greets") << QStringList{QStringLiteral("GREETING: silent")} << 8 << false;
}

void TestNotify::watchdogDuringATransfer()
{
    QFETCH(QStringList, steps);
    QFETCH(int, stallTimeout);
    QFETCH(bool, alive);
    SmtpTestServer::Options options;
    options.steps = steps;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    NotifySocket socket;
    QVERIFY(socket.isValid());
    ServiceDir service(Deleting);
    QVERIFY(service.configure(server.port(), {{QStringLiteral("smtpStallTimeout"), stallTimeout}}));
    QVERIFY(service.addMessage());

    QProcessEnvironment environment = notifyEnvironment(socket);
    const int intervalMs = 3000;
    environment.insert(QStringLiteral("WATCHDOG_USEC"), QString::number(intervalMs * 1000));
    ProgramRunner program(environment);
    QVERIFY(program.start({service.configPath()}));
    QVERIFY(socket.waitFor("READY=1"));
    const qint64 ready = socket.nowMs();
    QVERIFY(socket.waitFor("STATUS=", 60000));
    const qint64 cycleEnd = socket.nowMs();
    QVERIFY(program.sendSignal(SIGTERM));
    const ProgramRunner::Result result = program.finish();
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(cycleEnd - ready > intervalMs * 2, "the cycle was too quick to show anything");

    const qint64 gap = longestGap(socket.pings(ready), ready, cycleEnd);
    if (alive) {
        QVERIFY2(gap < intervalMs, qPrintable(QString::number(gap)));
        QCOMPARE(server.messages().size(), 1);
    } else {
        QVERIFY2(gap >= intervalMs, qPrintable(QString::number(gap)));
    }
}

void TestNotify::reloadDuringACycleNotifiesWhenItRuns()
{
    // Two messages, the reply to each end of data two seconds late: the
    // reload asked for while the first waits for that reply is run, and
    // notified, once that one is accepted and the cycle has stopped, before
    // the second.
    SmtpTestServer::Options options;
    options.steps = QStringList{QStringLiteral("DOT: after 2 s: 250 2.0.0 Ok")};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    NotifySocket socket;
    QVERIFY(socket.isValid());
    ServiceDir service(Deleting);
    QVERIFY(service.configure(server.port()));
    QVERIFY(service.addMessage(QStringLiteral("1.eml")));
    QVERIFY(service.addMessage(QStringLiteral("2.eml")));

    ProgramRunner program(notifyEnvironment(socket));
    QVERIFY(program.start({service.configPath()}));
    QVERIFY(socket.waitFor("READY=1"));
    QVERIFY(program.waitForOutput(QStringLiteral("Subject: Meeting notes")));
    QVERIFY(server.waitForMessages(1));
    QVERIFY(program.sendSignal(SIGHUP));
    QVERIFY(socket.waitFor("RELOADING=1"));
    // The cycle's status comes first.
    QCOMPARE(socket.states().size(), 3);
    QVERIFY2(socket.states().at(1).contains(" 2 file(s) found, 1 sent, 0 kept after a failure, 0 skipped "),
             socket.states().at(1).constData());
    QCOMPARE(server.messages().size(), 1);
    QVERIFY(program.waitForOutput(QStringLiteral("Hot-reloading configuration")));
    QVERIFY(program.out().contains(QStringLiteral("Configuration reload requested: sending stopped, 1 file(s)")));
    QVERIFY(socket.waitFor("READY=1"));
    // The rest goes with the cycle that follows the reload.
    QVERIFY(server.waitForMessages(2));
    QVERIFY(socket.waitFor("STATUS="));
    QVERIFY(program.sendSignal(SIGTERM));
    QVERIFY(socket.waitFor("STOPPING=1"));
    QCOMPARE(program.finish().exitCode, 0);
}

void TestNotify::failedReloadStaysInTheStatus_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("failure"); // what the status starts with after the failed reload
    QTest::addColumn<QString>("sent");    // in the summary of the cycle that sends the message
    QTest::newRow("English")
        << "en_US.UTF-8"
        << "Reload failed: bool ResentConfig::loadConfig() -> JSON property [source] not defined | "
        << "1 file(s) found, 1 sent,";
    QTest::newRow("French") << "fr_FR.UTF-8"
                            << "Echec du rechargement : bool ResentConfig::loadConfig() -> Propriété JSON [source] non "
                               "définie | "
                            << "1 fichier(s) trouvé(s), 1 envoyé(s),";
}

void TestNotify::failedReloadStaysInTheStatus()
{
    // A reload that fails leaves the service running with a configuration
    // that is no longer its file's: the status says so, before the cycles'
    // summaries, until a reload succeeds.
    QFETCH(QString, lang);
    QFETCH(QString, failure);
    QFETCH(QString, sent);
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    NotifySocket socket;
    QVERIFY(socket.isValid());
    ServiceDir service({{QStringLiteral("delete"), true}, {QStringLiteral("immediatePickup"), true}});
    QVERIFY(service.configure(server.port()));
    ProgramRunner program(notifyEnvironment(socket, lang));
    QVERIFY(program.start({service.configPath()}));
    QVERIFY(socket.waitFor("READY=1"));
    QVERIFY(socket.waitFor("STATUS="));
    const QByteArray firstSummary = socket.states().last().mid(7);

    QVERIFY(service.configure(server.port(), {{QStringLiteral("source"), QJsonValue::Null}}));
    QVERIFY(program.sendSignal(SIGHUP));
    QVERIFY(socket.waitFor("RELOADING=1"));
    QVERIFY(socket.waitFor("STATUS="));
    QCOMPARE(QString::fromUtf8(socket.states().last()), QStringLiteral("STATUS=") + failure + firstSummary);
    QVERIFY(socket.waitFor("READY=1"));

    // The next cycle's summary does not hide it.
    QVERIFY(service.addMessage());
    QVERIFY(server.waitForMessages(1));
    QVERIFY(socket.waitFor(QByteArray("STATUS=") + failure.toUtf8()));
    const QString afterCycle = QString::fromUtf8(socket.states().last());
    QVERIFY2(afterCycle.startsWith(QStringLiteral("STATUS=") + failure) && afterCycle.contains(sent),
             qPrintable(afterCycle));

    // A good reload clears it at once: the summary alone.
    QVERIFY(service.configure(server.port()));
    QVERIFY(program.sendSignal(SIGHUP));
    QVERIFY(socket.waitFor("RELOADING=1"));
    QVERIFY(socket.waitFor("STATUS="));
    QCOMPARE(QString::fromUtf8(socket.states().last()), QStringLiteral("STATUS=") + afterCycle.mid(7 + failure.size()));
    QVERIFY(socket.waitFor("READY=1"));
    QVERIFY(program.sendSignal(SIGTERM));
    QVERIFY(socket.waitFor("STOPPING=1"));
    const ProgramRunner::Result result = program.finish();
    QCOMPARE(result.exitCode, 0);
    // The failure itself is on standard error, once.
    QCOMPARE(result.err.count(QLatin1Char('\n')), 1);
    QVERIFY2(result.err.contains(failure.section(QLatin1String(" | "), 0, 0).section(QLatin1String(": "), 1)),
             qPrintable(result.err));
}

QTEST_GUILESS_MAIN(TestNotify)
#include "tst_notify.moc"
