/*
 * Checks the library's start-up: the version strings, that the start-up of the test's own process
 * loaded the translation bundle and left curl usable, and that calling the init functions again
 * changes nothing. Language choice is checked in a separate probe program, so that each LANG value
 * gets a fresh start-up.
 */
#include <InitLib.h>
#include <TarnlinkInfo.h>
#include <Translator.h>

#include <QProcess>
#include <QTest>

#include <curl/curl.h>

class TestInitLib : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void version();
    void startUpLoadedTheBundleAndLibraries();
    void languageFromLang_data();
    void languageFromLang();
    void repeatedCallsHaveNoEffect();
};

void TestInitLib::version()
{
    // fullVersion is the version followed by the build in parentheses.
    QCOMPARE(TarnlinkInfo::version(), QStringLiteral("1.1.0"));
    QCOMPARE(TarnlinkInfo::build(), QStringLiteral("202612101512"));
    QCOMPARE(TarnlinkInfo::fullVersion(), QStringLiteral("1.1.0 (202612101512)"));
}

void TestInitLib::startUpLoadedTheBundleAndLibraries()
{
    // The application object of this test ran the start-up (LANG=en_US.UTF-8).
    QCOMPARE(Translator::getInstance()->string(QStringLiteral("SmtpConf")),
             QStringLiteral("SMTP server configuration"));
    CURL* handle = curl_easy_init();
    QVERIFY(handle);
    curl_easy_cleanup(handle);
}

void TestInitLib::languageFromLang_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("title");
    // clang-format off
    QTest::newRow("fr_FR.UTF-8") << "fr_FR.UTF-8" << "Configuration du serveur SMTP";
    QTest::newRow("fr_FR") << "fr_FR" << "Configuration du serveur SMTP";
    QTest::newRow("C") << "C" << "SMTP server configuration";
    QTest::newRow("de_DE.UTF-8") << "de_DE.UTF-8" << "SMTP server configuration";
    QTest::newRow("fr_fr.UTF-8") << "fr_fr.UTF-8" << "SMTP server configuration";
    QTest::newRow("two dots") << "fr_FR.UTF-8.x" << "SMTP server configuration";
    // clang-format on
}

void TestInitLib::languageFromLang()
{
    QFETCH(QString, lang);
    QFETCH(QString, title);
    // LC_ALL is removed so that only the LANG given in the row reaches the probe, whose first
    // output line is the translated title.
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LANG"), lang);
    environment.remove(QStringLiteral("LC_ALL"));
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(LANGPROBE_BIN), QStringList());
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'));
    QCOMPARE(lines.value(0), title);
}

// Calling the init functions again after start-up must leave a translated string unchanged and
// curl still able to create a handle.
void TestInitLib::repeatedCallsHaveNoEffect()
{
    const QString before = Translator::getInstance()->string(QStringLiteral("None"));
    tarnlinkInit();
    tarnlinkEnsureInit();
    tarnlinkEnsureInit();
    QCOMPARE(Translator::getInstance()->string(QStringLiteral("None")), before);
    CURL* handle = curl_easy_init();
    QVERIFY(handle);
    curl_easy_cleanup(handle);
}

QTEST_GUILESS_MAIN(TestInitLib)
#include "tst_initlib.moc"
