/*
 * Tests the helper library: language bundles and the shared Translator's lookup order, the
 * language code taken from a locale value, directory listing and byte-exact scanning with the
 * failures a scan reports, display escaping of path bytes, label justification, RFC 2047 encoded
 * words, timestamps and pointer text. init runs before every test function and empties the
 * Translator singleton, so a bundle inserted by one test never answers a lookup in another. Most
 * files live in QTemporaryDir instances, which remove themselves; the non-UTF-8 names made by
 * scanFilesKeepsTheNameBytes are unlinked by that test.
 */
#include <Exception.h>
#include <FileHelper.h>
#include <LangBundle.h>
#include <Log.h>
#include <Text.h>
#include <TimestampHelper.h>
#include <Translator.h>

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <cerrno>

#include <unistd.h>

// Qt Test runs each private slot as a test function; a slot ending in _data supplies the rows that
// its twin reads with QFETCH, one run per row.
class TestKelvo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void missingOrForeignBundleThrows_data();
    void missingOrForeignBundleThrows();
    void lastInsertedBundleWins();
    void unknownKeyGivesTheKey();
    void languageSelection_data();
    void languageSelection();
    void listFilesIsSortedAndMatchesSuffix();
    void listFilesDoesNotFollowDirectoryLinks();
    void scanFilesKeepsTheNameBytes();
    void scanFilesReportsWhatItCannotRead();
    void displayPath_data();
    void displayPath();
    void justifyLabel_data();
    void justifyLabel();
    void rfc2047Encode_data();
    void rfc2047Encode();
    void timestampOfInvalidDateIsEmpty();
    void timestampShowsDateAndTime();
    void pointerToString();

private:
    // A failed QVERIFY here marks the test failed but returns only from this helper, so the caller
    // goes on with a missing file.
    static void writeFile(const QString& path, const QByteArray& content);
};

void TestKelvo::writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file is flushed and closed when the QFile goes out of scope at the end of the helper.
    file.write(content);
}

void TestKelvo::init()
{
    // The Translator is one instance for the whole process; without this clear, bundles from
    // lastInsertedBundleWins would still answer keys in later tests such as unknownKeyGivesTheKey.
    Translator::getInstance()->clear();
}

void TestKelvo::missingOrForeignBundleThrows_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("fragment");
    // Empty content means no file is written at all, so load fails on reading rather than on
    // parsing.
    QTest::newRow("missing") << QByteArray() << "Cannot read language bundle";
    // The first line must name the module being loaded; a bundle for module other is rejected even
    // though its file name says demo.
    QTest::newRow("other module") << QByteArray("module=other;lang=en_US\nA=b\n") << "does not start with";
    QTest::newRow("line without equals") << QByteArray("module=demo;lang=en_US\nA=b\njunk\n") << "line 3";
}

void TestKelvo::missingOrForeignBundleThrows()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, fragment);
    QTemporaryDir dir;
    if (!content.isEmpty())
        writeFile(dir.filePath(QStringLiteral("demo_en_US.lang")), content);
    try {
        LangBundle::load(dir.path(), QStringLiteral("demo"), QStringLiteral("en_US"));
        // Reached only when load returns instead of throwing.
        QFAIL("no exception");
    } catch (Exception& e) {
        QVERIFY2(e.detail().contains(fragment), qPrintable(e.detail()));
    }
}

void TestKelvo::lastInsertedBundleWins()
{
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("lib_en_US.lang")), "module=lib;lang=en_US\nYes=yes\nOnlyLib=from lib\n");
    writeFile(dir.filePath(QStringLiteral("app_en_US.lang")), "module=app;lang=en_US\nYes=Yes\nWith=a=b\n");
    Translator* translator = Translator::getInstance();
    translator->insertBundle(LangBundle::load(dir.path(), QStringLiteral("lib"), QStringLiteral("en_US")));
    // With only the library's bundle inserted, Yes takes its value.
    QCOMPARE(translator->string(QStringLiteral("Yes")), QStringLiteral("yes"));
    translator->insertBundle(LangBundle::load(dir.path(), QStringLiteral("app"), QStringLiteral("en_US")));
    // The bundle inserted later takes precedence for a key both define, while a key that only the
    // earlier bundle holds is still found, as the next line shows.
    QCOMPARE(translator->string(QStringLiteral("Yes")), QStringLiteral("Yes"));
    QCOMPARE(translator->string(QStringLiteral("OnlyLib")), QStringLiteral("from lib"));
    // Only the first equals sign splits key from value: With=a=b gives the value a=b.
    QCOMPARE(translator->string(QStringLiteral("With")), QStringLiteral("a=b"));

    // Inserting the library's bundle again replaces it in place: the program still wins.
    translator->insertBundle(LangBundle::load(dir.path(), QStringLiteral("lib"), QStringLiteral("en_US")));
    QCOMPARE(translator->string(QStringLiteral("Yes")), QStringLiteral("Yes"));

    // Looked up in one module, a key keeps that module's words whoever
    // inserted a bundle after it.
    QCOMPARE(translator->string(QStringLiteral("lib"), QStringLiteral("Yes")), QStringLiteral("yes"));
    QCOMPARE(translator->string(QStringLiteral("app"), QStringLiteral("Yes")), QStringLiteral("Yes"));
    // A lookup in one module does not fall back to other modules: With exists only in app, so lib
    // returns the key itself.
    QCOMPARE(translator->string(QStringLiteral("lib"), QStringLiteral("With")), QStringLiteral("With"));
}

void TestKelvo::unknownKeyGivesTheKey()
{
    // With nothing loaded, the lookup returns the key unchanged.
    QCOMPARE(Translator::getInstance()->string(QStringLiteral("NoSuchKey")), QStringLiteral("NoSuchKey"));
}

void TestKelvo::languageSelection_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("supported");
    // clang-format off
    QTest::newRow("fr_FR.UTF-8") << "fr_FR.UTF-8" << "fr_FR" << true;
    QTest::newRow("fr_FR") << "fr_FR" << "fr_FR" << true;
    QTest::newRow("en_US.UTF-8") << "en_US.UTF-8" << "en_US" << true;
    QTest::newRow("C") << "C" << "C" << false;
    // A code is returned even for an unsupported language; support is checked on its own against
    // Log::languages().
    QTest::newRow("de_DE.UTF-8") << "de_DE.UTF-8" << "de_DE" << false;
    // Matching against the supported list is case-sensitive.
    QTest::newRow("fr_fr.UTF-8") << "fr_fr.UTF-8" << "fr_fr" << false;
    // Only the part after the last dot is cut, so fr_FR.UTF-8.x gives fr_FR.UTF-8, which is not a
    // supported code.
    QTest::newRow("two dots") << "fr_FR.UTF-8.x" << "fr_FR.UTF-8" << false;
    // clang-format on
}

void TestKelvo::languageSelection()
{
    QFETCH(QString, lang);
    QFETCH(QString, code);
    QFETCH(bool, supported);
    QCOMPARE(LangBundle::languageFromEnvironment(lang), code);
    QCOMPARE(Log::languages().contains(code), supported);
}

void TestKelvo::listFilesIsSortedAndMatchesSuffix()
{
    QTemporaryDir dir;
    QDir root(dir.path());
    QVERIFY(root.mkpath(QStringLiteral("sub/deeper")));
    for (const char* name : {"b.eml", "a.eml", "c.EML", "notes.txt", ".hidden.eml", "sub/d.eml", "sub/deeper/e.eml"})
        writeFile(root.filePath(QString::fromLatin1(name)), "x");
    // Named with the suffix, yet it must not appear in any listing below.
    QVERIFY(root.mkdir(QStringLiteral("dir.eml"))); // a directory is never listed

    const QString base = dir.path() + QLatin1Char('/');
    // Not recursive: only a.eml and b.eml, sorted and as full paths; c.EML fails the
    // case-sensitive suffix and .hidden.eml is left out.
    QCOMPARE(FileHelper::listFiles(dir.path(), QStringLiteral(".eml"), false),
             QStringList({base + "a.eml", base + "b.eml"}));
    // Recursion adds the subdirectories' files in sorted path order, sub/d.eml before
    // sub/deeper/e.eml.
    QCOMPARE(FileHelper::listFiles(dir.path(), QStringLiteral(".eml"), true),
             QStringList({base + "a.eml", base + "b.eml", base + "sub/d.eml", base + "sub/deeper/e.eml"}));
    // The suffix .EML picks up only c.EML.
    QCOMPARE(FileHelper::listFiles(dir.path(), QStringLiteral(".EML"), false), QStringList({base + "c.EML"}));
    // A missing directory gives an empty list, not an exception.
    QVERIFY(FileHelper::listFiles(dir.filePath(QStringLiteral("missing")), QStringLiteral(".eml"), true).isEmpty());
}

void TestKelvo::listFilesDoesNotFollowDirectoryLinks()
{
    QTemporaryDir dir;
    QDir root(dir.path());
    QVERIFY(root.mkdir(QStringLiteral("sub")));
    writeFile(root.filePath(QStringLiteral("sub/m.eml")), "x");
    // A loop back to the root, and a link to a file, which is listed.
    QVERIFY(QFile::link(dir.path(), root.filePath(QStringLiteral("sub/loop"))));
    QVERIFY(QFile::link(root.filePath(QStringLiteral("sub/m.eml")), root.filePath(QStringLiteral("link.eml"))));

    const QString base = dir.path() + QLatin1Char('/');
    // Were sub/loop followed, paths such as sub/loop/link.eml would appear or the walk would not
    // end; the link to a file is listed under its own name.
    QCOMPARE(FileHelper::listFiles(dir.path(), QStringLiteral(".eml"), true),
             QStringList({base + "link.eml", base + "sub/m.eml"}));
}

void TestKelvo::scanFilesKeepsTheNameBytes()
{
    QTemporaryDir dir;
    // The directory as the bytes the file system uses, so appended names stay bytes and never pass
    // through QString.
    const QByteArray base = QFile::encodeName(dir.path()) + '/';
    // Latin-1 "café" and a lone continuation byte: names that are not UTF-8.
    const QByteArray latin1 = base + "caf\xE9.eml";
    const QByteArray stray = base + "\x80.eml";
    for (const QByteArray& path : {latin1, stray, base + "plain.eml", base + "other.txt"}) {
        // QFile could not name these files: the C library can.
        FILE* stream = std::fopen(path.constData(), "w");
        QVERIFY(stream);
        std::fclose(stream);
    }
    // scanFiles takes and returns byte paths, so names that are not valid UTF-8 survive unchanged.
    const FileHelper::Scan scan = FileHelper::scanFiles(QFile::encodeName(dir.path()), ".eml", false);
    // Bytewise order: 0x80 comes after every ASCII byte.
    QCOMPARE(scan.paths, QList<QByteArray>({latin1, base + "plain.eml", stray}));
    QVERIFY(scan.failures.isEmpty());
    // A trailing slash on the directory does not double the separator.
    QCOMPARE(FileHelper::scanFiles(base, ".eml", false).paths.first(), latin1);
    // The paths name the files; QTemporaryDir could not remove them either.
    for (const QByteArray& path : scan.paths)
        QVERIFY2(::unlink(path.constData()) == 0, path.constData());
}

void TestKelvo::scanFilesReportsWhatItCannotRead()
{
    QTemporaryDir dir;
    QDir root(dir.path());
    QVERIFY(root.mkpath(QStringLiteral("locked")));
    writeFile(root.filePath(QStringLiteral("a.eml")), "x");
    writeFile(root.filePath(QStringLiteral("locked/b.eml")), "x");
    const QByteArray base = QFile::encodeName(dir.path());

    // A missing root gives no paths and one failure carrying the path as given and errno ENOENT.
    const FileHelper::Scan missing = FileHelper::scanFiles(base + "/missing", ".eml", true);
    QVERIFY(missing.paths.isEmpty());
    QCOMPARE(missing.failures.size(), 1);
    QCOMPARE(missing.failures.first().path, base + "/missing");
    QCOMPARE(missing.failures.first().error, ENOENT);

    // A file given as the directory fails with ENOTDIR.
    const FileHelper::Scan notDirectory = FileHelper::scanFiles(base + "/a.eml", ".eml", false);
    QCOMPARE(notDirectory.failures.size(), 1);
    QCOMPARE(notDirectory.failures.first().error, ENOTDIR);

    // Root reads any directory: the scan then runs as nobody, who may read
    // the test's directory but not "locked".
    const QFileDevice::Permissions open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    // Owner read, write and search, others read and search, so the lowered effective user can
    // enter the test's directory.
    QVERIFY(QFile::setPermissions(dir.path(), open));
    // Owner write only: no read or search bit, so the directory cannot be listed even by its
    // owner.
    QVERIFY(QFile::setPermissions(root.filePath(QStringLiteral("locked")), QFileDevice::WriteOwner));
    const bool asRoot = ::geteuid() == 0;
    // seteuid changes only the effective user, which lets the test return to 0 after the scan.
    if (asRoot)
        QVERIFY(::seteuid(65534) == 0);
    const FileHelper::Scan partial = FileHelper::scanFiles(base, ".eml", true);
    if (asRoot)
        QVERIFY(::seteuid(0) == 0);
    // Restored before the checks, so even a failing QCOMPARE that returns early leaves a tree
    // QTemporaryDir can remove.
    QVERIFY(QFile::setPermissions(root.filePath(QStringLiteral("locked")), open));
    // The scan goes past the unreadable directory: a.eml is still found, locked gives one failure
    // with EACCES, and b.eml inside it is never reached.
    QCOMPARE(partial.failures.size(), 1);
    QCOMPARE(partial.paths, QList<QByteArray>({base + "/a.eml"}));
    QCOMPARE(partial.failures.first().path, base + "/locked");
    QCOMPARE(partial.failures.first().error, EACCES);
}

void TestKelvo::displayPath_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ASCII") << QByteArray("/var/spool/a.eml") << "/var/spool/a.eml";
    // Valid UTF-8 passes through unchanged, multi-byte characters included.
    QTest::newRow("valid UTF-8") << QByteArray("/q/caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA7.eml")
                                 << QString::fromUtf8("/q/caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA7.eml");
    // Each byte that is not part of valid UTF-8 is shown as a backslash, x and two lowercase
    // hexadecimal digits.
    QTest::newRow("Latin-1") << QByteArray("/q/caf\xE9.eml") << "/q/caf\\xe9.eml";
    QTest::newRow("truncated sequence") << QByteArray("a\xE2\x82") << "a\\xe2\\x82";
    // Sequences that are well-formed in shape but not valid UTF-8 are escaped byte by byte, like
    // this one and the next two rows.
    QTest::newRow("overlong slash") << QByteArray("a\xC0\xAF") << "a\\xc0\\xaf";
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << "\\xed\\xa0\\x80";
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << "\\xf4\\x90\\x80\\x80";
    // Control characters are escaped even though they are valid UTF-8, so one path always shows on
    // one line.
    QTest::newRow("line feed") << QByteArray("a\nb.eml") << "a\\x0ab.eml";
    // The escape byte and both bytes of the second character are shown as hexadecimal, so none of
    // them reaches a terminal raw.
    QTest::newRow("escape and CSI") << QByteArray("\x1B[2J\xC2\x9B") << "\\x1b[2J\\xc2\\x9b";
}

void TestKelvo::displayPath()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, shown);
    QCOMPARE(FileHelper::displayPath(path), shown);
}

void TestKelvo::justifyLabel_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("left");
    QTest::addColumn<QString>("expected");
    // The label, one space, then fill characters up to width; left puts the label first. Here 4
    // letters plus 1 space plus 5 dots makes 10.
    QTest::newRow("left") << "Port" << 10 << true << "Port .....";
    QTest::newRow("right") << "Port" << 10 << false << "..... Port";
    // Width 6 leaves room for the space and one dot.
    QTest::newRow("just fits") << "Port" << 6 << true << "Port .";
    // Width 5 leaves room only for the space, so neither space nor fill is added.
    QTest::newRow("no room") << "Port" << 5 << true << "Port";
    // A label longer than width comes back whole.
    QTest::newRow("too long, not cut") << "A long label" << 4 << true << "A long label";
    // Width counts characters: the accented letter is one, so 5 letters, a space and 2 dots make
    // 8.
    QTest::newRow("accented") << "Délai" << 8 << true << "Délai ..";
}

void TestKelvo::justifyLabel()
{
    QFETCH(QString, label);
    QFETCH(int, width);
    QFETCH(bool, left);
    QFETCH(QString, expected);
    QCOMPARE(Text::justifyLabel(label, width, left, QLatin1Char('.')), expected);
}

void TestKelvo::rfc2047Encode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("alternate");
    QTest::addColumn<QString>("expected");
    // Text without non-ASCII characters is returned as it is.
    QTest::newRow("ascii unchanged") << "John Doe" << false << "John Doe";
    // By default the whole text becomes one B (base64) encoded word in UTF-8.
    QTest::newRow("B word") << "Hélène" << false << "=?UTF-8?B?SMOpbMOobmU=?=";
    // alternate picks the Q form: each non-ASCII byte as an equals sign and two hexadecimal
    // digits, and the space written as an underscore.
    QTest::newRow("Q word") << "Hélène Dû" << true << "=?UTF-8?Q?H=C3=A9l=C3=A8ne_D=C3=BB?=";
}

void TestKelvo::rfc2047Encode()
{
    QFETCH(QString, text);
    QFETCH(bool, alternate);
    QFETCH(QString, expected);
    QCOMPARE(Text::rfc2047Encode(text, alternate), expected);
}

void TestKelvo::timestampOfInvalidDateIsEmpty()
{
    // An invalid date and time gives an empty string.
    QCOMPARE(TimestampHelper::timestampShortLong(QDateTime(), QLocale(QLocale::French)), QString());
}

void TestKelvo::timestampShowsDateAndTime()
{
    // An offset of 3600 seconds is one hour east of UTC.
    const QDateTime moment(QDate(2026, 12, 16), QTime(9, 5, 7), QTimeZone(3600));
    const QString french = TimestampHelper::timestampShortLong(moment, QLocale(QLocale::French, QLocale::France));
    // Only the start is compared: day/month/year and a zero-padded time; whatever follows is not
    // checked.
    QVERIFY2(french.startsWith(QStringLiteral("16/12/2026 09:05:07")), qPrintable(french));
}

void TestKelvo::pointerToString()
{
    // The address is written with 0x and 16 lowercase hexadecimal digits, zero-padded on the left.
    QCOMPARE(Text::pointerToString(reinterpret_cast<const void*>(0xabcdef)), QStringLiteral("0x0000000000abcdef"));
}

QTEST_GUILESS_MAIN(TestKelvo)
#include "tst_kelvo.moc"
