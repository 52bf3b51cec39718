/*
 * Checks the translation resources built into the library and the program. Each bundle must load
 * with its expected number of entries and one sample text, and the English and French files of a
 * module must list the same keys in the same order. The program's bundle must override the
 * library's in the shared Translator, and both badge templates must be present. initTestCase runs
 * first so the library's resources are registered before any resource path is read. keysOf reads
 * the raw files without LangBundle, so the order check does not depend on how a bundle stores its
 * entries.
 */
#include <LangBundle.h>
#include <TarnlinkInfo.h>
#include <Translator.h>

#include <QFile>
#include <QTest>

// The language bundles and badge templates compiled into both deliverables.
class TestBundles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void bundlesHoldTheirKeys_data();
    void bundlesHoldTheirKeys();
    void languagesHoldTheSameKeysInTheSameOrder_data();
    void languagesHoldTheSameKeysInTheSameOrder();
    void programTextsTakePrecedence();
    void badgeTemplatesAreCompiledIn();

private:
    static QStringList keysOf(const QString& path);
};

void TestBundles::initTestCase()
{
    // Keeps the library linked, so that its resources are registered.
    QVERIFY(!TarnlinkInfo::version().isEmpty());
}

// Returns an empty list when the resource cannot be opened. Otherwise it skips the first line, and
// each non-empty line after that yields the text before its first '=', so "Yes=yes" gives "Yes".
// The empty piece after a final newline is dropped by the same test.
QStringList TestBundles::keysOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList keys;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (!lines.at(i).isEmpty())
            keys.append(QString::fromUtf8(lines.at(i).left(lines.at(i).indexOf('='))));
    }
    return keys;
}

// Both languages of a module expect the same count (110 and 169), which agrees with the key-order
// test below. The text is compared exactly, placeholders included.
void TestBundles::bundlesHoldTheirKeys_data()
{
    QTest::addColumn<QString>("module");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    // clang-format off
    QTest::newRow("tarnlink en") << "tarnlink" << "en_US" << 110 << "IllegalJsonValue" << "Invalid JSON property value [%1=%2]";
    QTest::newRow("tarnlink fr") << "tarnlink" << "fr_FR" << 110 << "MalFormedEmail" << "Adresse courriel [%1] mal formée";
    QTest::newRow("quillpost en") << "quillpost" << "en_US" << 169 << "BannerTitle" << "ravelle v%1: resending emails.";
    QTest::newRow("quillpost fr") << "quillpost" << "fr_FR" << 169 << "CaCertFile" << "Fichier du certificat du CA";
    // clang-format on
}

void TestBundles::bundlesHoldTheirKeys()
{
    QFETCH(QString, module);
    QFETCH(QString, lang);
    QFETCH(int, count);
    QFETCH(QString, key);
    QFETCH(QString, text);
    const auto bundle = LangBundle::load(QStringLiteral(":resources/lang"), module, lang);
    QCOMPARE(bundle->size(), count);
    QCOMPARE(bundle->text(key), text);
}

void TestBundles::languagesHoldTheSameKeysInTheSameOrder_data()
{
    QTest::addColumn<QString>("module");
    QTest::newRow("tarnlink") << "tarnlink";
    QTest::newRow("quillpost") << "quillpost";
}

void TestBundles::languagesHoldTheSameKeysInTheSameOrder()
{
    QFETCH(QString, module);
    const QStringList english = keysOf(QStringLiteral(":/resources/lang/%1_en_US.lang").arg(module));
    // Without this, an unreadable English file would give an empty list that an equally unreadable
    // French file would match.
    QVERIFY(!english.isEmpty());
    QCOMPARE(keysOf(QStringLiteral(":/resources/lang/%1_fr_FR.lang").arg(module)), english);
}

void TestBundles::programTextsTakePrecedence()
{
    // The library inserts its bundle first; the program's wording wins for
    // the keys both hold.
    Translator* translator = Translator::getInstance();
    // Before the insertion, the lookup comes from the bundle already in the singleton. Afterwards
    // the same key resolves to the program's wording, and the inserted bundle stays in the shared
    // instance for the rest of the process.
    QCOMPARE(translator->string(QStringLiteral("Yes")), QStringLiteral("yes"));
    translator->insertBundle(
        LangBundle::load(QStringLiteral(":resources/lang"), QStringLiteral("quillpost"), QStringLiteral("en_US")));
    QCOMPARE(translator->string(QStringLiteral("Yes")), QStringLiteral("Yes"));
    QCOMPARE(translator->string(QStringLiteral("VerifCert")),
             QStringLiteral("Verification of the SMTP server certificate"));
}

void TestBundles::badgeTemplatesAreCompiledIn()
{
    // Each template must open from the resources, hold the placeholder %6 and end without a
    // trailing newline.
    for (const char* name : {"badge.txt", "badge.html"}) {
        QFile badge(QStringLiteral(":/resources/badge/%1").arg(QLatin1String(name)));
        QVERIFY2(badge.open(QIODevice::ReadOnly), name);
        const QByteArray content = badge.readAll();
        QVERIFY(content.contains("%6"));
        QVERIFY(!content.endsWith('\n'));
    }
}

QTEST_GUILESS_MAIN(TestBundles)
#include "tst_bundles.moc"
