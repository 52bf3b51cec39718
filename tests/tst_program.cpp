#include "ProgramRunner.h"

#include <QRegularExpression>
#include <QTest>

#include <csignal>

class TestProgram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bannerFollowsLang_data();
    void bannerFollowsLang();
    void terminatingSignalsEndCleanly_data();
    void terminatingSignalsEndCleanly();
    void hangupDoesNotEndTheProgram();
};

void TestProgram::bannerFollowsLang_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("banner");
    const QString english = QStringLiteral("ravelle v1.0.1 (202612101205): resending emails.\n");
    const QString french = QStringLiteral("ravelle v1.0.1 (202612101205) : renvoi de courriels.\n");
    QTest::newRow("en_US.UTF-8") << "en_US.UTF-8" << english;
    QTest::newRow("fr_FR.UTF-8") << "fr_FR.UTF-8" << french;
    QTest::newRow("fr_FR") << "fr_FR" << french;
    QTest::newRow("C") << "C" << english;
    QTest::newRow("de_DE.UTF-8") << "de_DE.UTF-8" << english;
    QTest::newRow("fr_fr.UTF-8") << "fr_fr.UTF-8" << english;
    QTest::newRow("two dots") << "fr_FR.UTF-8.x" << english;
}

void TestProgram::bannerFollowsLang()
{
    QFETCH(QString, lang);
    QFETCH(QString, banner);
    ProgramRunner program(ProgramRunner::environment(lang));
    QVERIFY(program.start({}));
    QVERIFY2(program.waitForOutput(QStringLiteral("Copyright")), qPrintable(program.out()));
    program.sendSignal(SIGTERM);
    const ProgramRunner::Result result = program.finish();
    QVERIFY(result.finished);
    QVERIFY2(result.out.startsWith(banner + QStringLiteral("Copyright (C) 2026 The quillpost developers\n\n")),
             qPrintable(result.out));
}

void TestProgram::terminatingSignalsEndCleanly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("notice");
    QTest::newRow("SIGTERM") << int(SIGTERM) << "en_US.UTF-8" << "Email sender shutting down";
    QTest::newRow("SIGINT") << int(SIGINT) << "en_US.UTF-8" << "Email sender shutting down";
    QTest::newRow("SIGTERM in French") << int(SIGTERM) << "fr_FR.UTF-8" << "Arrêt de l'émetteur de courriels en cours";
}

void TestProgram::terminatingSignalsEndCleanly()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, lang);
    QFETCH(QString, notice);
    ProgramRunner program(ProgramRunner::environment(lang));
    QVERIFY(program.start({}));
    QVERIFY(program.waitForOutput(QStringLiteral("Copyright")));
    program.sendSignal(signalNumber);
    const ProgramRunner::Result result = program.finish();
    QVERIFY(result.finished);
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.exitCode, 0);
    // The notice carries a French timestamp whatever the language.
    const QRegularExpression line(QStringLiteral("\n\\[\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d [^\\]]*\\] %1\n$")
                                      .arg(QRegularExpression::escape(notice)));
    QVERIFY2(line.match(result.out).hasMatch(), qPrintable(result.out));
    QCOMPARE(result.err, QString());
}

void TestProgram::hangupDoesNotEndTheProgram()
{
    ProgramRunner program;
    QVERIFY(program.start({}));
    QVERIFY(program.waitForOutput(QStringLiteral("Copyright")));
    program.sendSignal(SIGHUP);
    program.sendSignal(SIGHUP);
    QTest::qWait(500);
    QVERIFY(!program.out().contains(QStringLiteral("shutting down")));
    program.sendSignal(SIGTERM);
    const ProgramRunner::Result result = program.finish();
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out.count(QStringLiteral("Email sender shutting down")), 1);
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
