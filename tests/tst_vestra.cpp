#include <InternalKeys.h>

#include <FailureOf.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestVestra : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void roundTripCreatesPrivateKeyFile();
    void eachEncryptionDiffers();
    void prefixedForms_data();
    void prefixedForms();
    void refusals_data();
    void refusals();
    void foreignKeyIsRefused();
    void missingKeyIsRefused();
    void passwordCommandReadsStandardInput();

private:
    QString encipher(const QString& clear);

    QTemporaryDir m_dir;
    QString m_keyFile;
};

void TestVestra::init()
{
    static int round = 0;
    m_keyFile = m_dir.filePath(QStringLiteral("keys%1/password.key").arg(++round));
    qputenv("QUILLPOST_KEY_FILE", m_keyFile.toUtf8());
}

QString TestVestra::encipher(const QString& clear)
{
    QString out;
    InternalKeys keys;
    keys.encrypt(clear, out);
    return out;
}

void TestVestra::roundTripCreatesPrivateKeyFile()
{
    QVERIFY(!QFile::exists(m_keyFile));
    const QString clear = QStringLiteral("s3cret pässword");
    const QString enciphered = encipher(clear);
    QCOMPARE(InternalKeys::keyFilePath(), m_keyFile);
    QVERIFY(!enciphered.contains(clear));
    QCOMPARE(InternalKeys::decryptPrefixedPassword(QLatin1Char('E') + enciphered), clear);

    const QFileInfo key(m_keyFile);
    QCOMPARE(key.size(), 32);
    QCOMPARE(key.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
             QFile::Permissions());
    QVERIFY(key.permissions().testFlag(QFile::ReadOwner));
    QCOMPARE(QFileInfo(key.absolutePath()).permissions() & (QFile::ReadOther | QFile::ExeOther), QFile::Permissions());
}

void TestVestra::eachEncryptionDiffers()
{
    // A fresh nonce each time: the same password never gives the same text.
    QVERIFY(encipher(QStringLiteral("same")) != encipher(QStringLiteral("same")));
    QCOMPARE(InternalKeys::decryptPrefixedPassword(QLatin1Char('E') + encipher(QString())), QString());
}

void TestVestra::prefixedForms_data()
{
    QTest::addColumn<QString>("prefixed");
    QTest::addColumn<QString>("clear");
    // clang-format off
    QTest::newRow("clear") << "Cpa ss" << "pa ss";
    QTest::newRow("empty clear") << "C" << "";
    QTest::newRow("base64") << "BcGFzc3dvcmQ=" << "password";
    QTest::newRow("base64 utf-8") << "Bw6l0w6k=" << "été";
    // clang-format on
}

void TestVestra::prefixedForms()
{
    QFETCH(QString, prefixed);
    QFETCH(QString, clear);
    QCOMPARE(InternalKeys::decryptPrefixedPassword(prefixed), clear);
}

void TestVestra::refusals_data()
{
    QTest::addColumn<QString>("prefixed");
    QTest::addColumn<QString>("fragment");
    // clang-format off
    QTest::newRow("empty") << "" << "Empty prefixed password";
    QTest::newRow("lower-case form") << "ehunter2" << "Unknown password form";
    QTest::newRow("no form") << "hunter2" << "Unknown password form";
    QTest::newRow("bad base64") << "Bhunter2!" << "base64 password is malformed";
    QTest::newRow("bad cipher text") << "Ehunter2" << "enciphered password is malformed";
    // clang-format on
}

void TestVestra::refusals()
{
    QFETCH(QString, prefixed);
    QFETCH(QString, fragment);
    const QString message = failureOf([&] { InternalKeys::decryptPrefixedPassword(prefixed); });
    QVERIFY2(message.contains(fragment), qPrintable(message));
    QVERIFY2(!message.contains(QStringLiteral("hunter2")), qPrintable(message));
}

void TestVestra::foreignKeyIsRefused()
{
    const QString enciphered = encipher(QStringLiteral("hunter2"));

    // One bit changed anywhere: the tag no longer matches.
    QByteArray blob = QByteArray::fromBase64(enciphered.toLatin1());
    blob[blob.size() / 2] = static_cast<char>(blob.at(blob.size() / 2) ^ 0x01);
    const QString altered = QLatin1Char('E') + QString::fromLatin1(blob.toBase64());
    QString message = failureOf([&] { InternalKeys::decryptPrefixedPassword(altered); });
    QVERIFY2(message.contains(QStringLiteral("altered or enciphered with another key")), qPrintable(message));

    // The right text under another key.
    init();
    encipher(QStringLiteral("other"));
    message = failureOf([&] { InternalKeys::decryptPrefixedPassword(QLatin1Char('E') + enciphered); });
    QVERIFY2(message.contains(QStringLiteral("altered or enciphered with another key")), qPrintable(message));
    QVERIFY(!message.contains(QStringLiteral("hunter2")));
    QVERIFY(!message.contains(enciphered));
}

void TestVestra::missingKeyIsRefused()
{
    const QString enciphered = encipher(QStringLiteral("hunter2"));
    QVERIFY(QFile::remove(m_keyFile));
    const QString message = failureOf([&] { InternalKeys::decryptPrefixedPassword(QLatin1Char('E') + enciphered); });
    QVERIFY2(message.contains(QStringLiteral("does not exist")), qPrintable(message));
    QVERIFY(message.contains(m_keyFile));
    QVERIFY(!message.contains(QStringLiteral("hunter2")));
    QVERIFY(!QFile::exists(m_keyFile)); // deciphering never makes a key
}

void TestVestra::passwordCommandReadsStandardInput()
{
    QProcess command;
    command.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    command.start(QStringLiteral(QUILLPOST_PASSWD_BIN), QStringList());
    QVERIFY(command.waitForStarted());
    command.write("hunter2\n");
    command.closeWriteChannel();
    QVERIFY(command.waitForFinished(30000));
    QCOMPARE(command.exitCode(), 0);
    const QString line = QString::fromLatin1(command.readAllStandardOutput()).trimmed();
    QVERIFY(line.startsWith(QLatin1Char('E')));
    QCOMPARE(InternalKeys::decryptPrefixedPassword(line), QStringLiteral("hunter2"));

    QProcess empty;
    empty.start(QStringLiteral(QUILLPOST_PASSWD_BIN), QStringList());
    QVERIFY(empty.waitForStarted());
    empty.closeWriteChannel();
    QVERIFY(empty.waitForFinished(30000));
    QCOMPARE(empty.exitCode(), 1);
}

QTEST_GUILESS_MAIN(TestVestra)
#include "tst_vestra.moc"
