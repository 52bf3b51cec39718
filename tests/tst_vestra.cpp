/*
 * Exercises the password key store that InternalKeys keeps in the file named by
 * QUILLPOST_KEY_FILE. Each test gets a fresh key path from init, so the first encryption creates a
 * new key. Passwords are read back from prefixed forms: 'C' for clear text, 'B' for base64 and 'E'
 * for enciphered text, which the tests build from encrypt's output. Malformed input, altered text,
 * a missing key and a key file that is open to others, linked, not a file or not the user's must
 * all be refused without echoing the password. The password command is then run both through a
 * pipe and on a pseudo-terminal, where echo must come back however the prompt ends.
 */
#include <InternalKeys.h>

#include <FailureOf.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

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
    void keyFileOpenToOthersIsRefused_data();
    void keyFileOpenToOthersIsRefused();
    void passwordCommandReadsStandardInput();
    void passwordPromptGivesEchoBack_data();
    void passwordPromptGivesEchoBack();

private:
    QString encipher(const QString& clear);

    QTemporaryDir m_dir;
    QString m_keyFile;
};

void TestVestra::init()
{
    // The counter gives each test function, and each data row, its own keysN directory, so no key
    // is left over from an earlier test.
    static int round = 0;
    m_keyFile = m_dir.filePath(QStringLiteral("keys%1/password.key").arg(++round));
    // Set for both this process and any child it starts, since the child processes inherit the
    // environment.
    qputenv("QUILLPOST_KEY_FILE", m_keyFile.toUtf8());
}

QString TestVestra::encipher(const QString& clear)
{
    QString out;
    InternalKeys keys;
    // Writes the enciphered text into out without the 'E' prefix; the first call under a path
    // creates the key file there.
    keys.encrypt(clear, out);
    return out;
}

void TestVestra::roundTripCreatesPrivateKeyFile()
{
    QVERIFY(!QFile::exists(m_keyFile));
    const QString clear = QStringLiteral("s3cret pässword");
    const QString enciphered = encipher(clear);
    // The path follows the environment variable that init set.
    QCOMPARE(InternalKeys::keyFilePath(), m_keyFile);
    QVERIFY(!enciphered.contains(clear));
    // Prepending 'E' is what turns encrypt's output into the prefixed form the reader accepts.
    QCOMPARE(InternalKeys::decryptPrefixedPassword(QLatin1Char('E') + enciphered), clear);

    const QFileInfo key(m_keyFile);
    // The key file holds exactly 32 bytes.
    QCOMPARE(key.size(), 32);
    // Neither the group nor others may read or write the key.
    QCOMPARE(key.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
             QFile::Permissions());
    QVERIFY(key.permissions().testFlag(QFile::ReadOwner));
    // The key's directory must be closed to others as well: no read or search bit for them.
    QCOMPARE(QFileInfo(key.absolutePath()).permissions() & (QFile::ReadOther | QFile::ExeOther), QFile::Permissions());
}

void TestVestra::eachEncryptionDiffers()
{
    // A fresh nonce each time: the same password never gives the same text.
    QVERIFY(encipher(QStringLiteral("same")) != encipher(QStringLiteral("same")));
    // An empty password also survives the round trip.
    QCOMPARE(InternalKeys::decryptPrefixedPassword(QLatin1Char('E') + encipher(QString())), QString());
}

void TestVestra::prefixedForms_data()
{
    QTest::addColumn<QString>("prefixed");
    QTest::addColumn<QString>("clear");
    // clang-format off
    QTest::newRow("clear") << "Cpa ss" << "pa ss";
    QTest::newRow("empty clear") << "C" << "";
    // After 'B' the rest is base64 of the UTF-8 bytes, which the second row shows with non-ASCII
    // letters.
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
    // The form letter is case-sensitive: 'e' is not 'E'.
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
    // The message failureOf returns for the call is the text checked below.
    const QString message = failureOf([&] { InternalKeys::decryptPrefixedPassword(prefixed); });
    QVERIFY2(message.contains(fragment), qPrintable(message));
    // No message may quote the password text it was given.
    QVERIFY2(!message.contains(QStringLiteral("hunter2")), qPrintable(message));
}

void TestVestra::foreignKeyIsRefused()
{
    const QString enciphered = encipher(QStringLiteral("hunter2"));

    // One bit changed anywhere: the tag no longer matches.
    QByteArray blob = QByteArray::fromBase64(enciphered.toLatin1());
    // Flips the lowest bit of the middle byte of the decoded text; the result is re-encoded as
    // base64 with the 'E' prefix.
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
    // The message must not quote the enciphered text either.
    QVERIFY(!message.contains(enciphered));
}

void TestVestra::missingKeyIsRefused()
{
    const QString enciphered = encipher(QStringLiteral("hunter2"));
    // Deletes the key that encipher created, so the text now has no key to be read with.
    QVERIFY(QFile::remove(m_keyFile));
    const QString message = failureOf([&] { InternalKeys::decryptPrefixedPassword(QLatin1Char('E') + enciphered); });
    QVERIFY2(message.contains(QStringLiteral("does not exist")), qPrintable(message));
    QVERIFY(message.contains(m_keyFile));
    QVERIFY(!message.contains(QStringLiteral("hunter2")));
    QVERIFY(!QFile::exists(m_keyFile)); // deciphering never makes a key
}

void TestVestra::keyFileOpenToOthersIsRefused_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("fragment");
    // clang-format off
    QTest::newRow("readable by others") << "0604" << "is open to other users (mode 0604)";
    QTest::newRow("readable by the group") << "0640" << "is open to other users (mode 0640)";
    QTest::newRow("writable by the group") << "0620" << "is open to other users (mode 0620)";
    QTest::newRow("symbolic link to a good key") << "link" << "is a symbolic link";
    // Creating the key must not follow it either.
    QTest::newRow("symbolic link to nothing") << "dangling" << "is a symbolic link";
    QTest::newRow("directory") << "directory" << "is not a regular file";
    QTest::newRow("another user's") << "owner" << "belongs to user";
    // clang-format on
}

void TestVestra::keyFileOpenToOthersIsRefused()
{
    QFETCH(QString, state);
    QFETCH(QString, fragment);

    const QString enciphered = QLatin1Char('E') + encipher(QStringLiteral("hunter2"));
    const QByteArray path = QFile::encodeName(m_keyFile);
    const QString target = m_keyFile + QStringLiteral(".target");
    bool ok = true;
    // A state beginning with '0' is parsed in base 8 as a file mode.
    if (state.startsWith(QLatin1Char('0'))) {
        ok = ::chmod(path.constData(), mode_t(state.toUInt(nullptr, 8))) == 0;
    } else if (state == QLatin1String("link")) {
        // The real key is moved aside and the key path becomes a link to it: even a link to a good
        // key is refused.
        ok = QFile::rename(m_keyFile, target) && QFile::link(target, m_keyFile);
    } else if (state == QLatin1String("dangling")) {
        // The link points at a path that does not exist; the final check proves creating the key
        // did not write through it.
        ok = QFile::remove(m_keyFile) && QFile::link(target, m_keyFile);
    } else if (state == QLatin1String("directory")) {
        // A directory stands where the key file should be.
        ok = QFile::remove(m_keyFile) && QDir().mkdir(m_keyFile);
    } else if (::geteuid() == 0) {
        // The check is the program's own: root meets it too.
        ok = ::chown(path.constData(), 65534, 65534) == 0;
    } else {
        // A file of root's stands for another user's.
        m_keyFile = QStringLiteral("/etc/passwd");
        // The environment must point at the new path as well, since the key path is read from it.
        qputenv("QUILLPOST_KEY_FILE", m_keyFile.toUtf8());
    }
    QVERIFY(ok);

    // Refused when reading a key and when about to create one.
    const QStringList messages{failureOf([&] { InternalKeys::decryptPrefixedPassword(enciphered); }),
                               failureOf([&] { encipher(QStringLiteral("hunter2")); })};
    for (const QString& message : messages) {
        // Every refusal names the file in brackets at the very start of its message.
        QVERIFY2(message.startsWith(QStringLiteral("The password key file [%1] ").arg(m_keyFile)), qPrintable(message));
        QVERIFY2(message.contains(fragment), qPrintable(message));
        QVERIFY(!message.contains(QStringLiteral("hunter2")));
    }
    // Only the link case leaves the target in place; anywhere else it would mean a write went
    // through a link.
    QVERIFY(!QFile::exists(target) || state == QLatin1String("link"));
}

void TestVestra::passwordCommandReadsStandardInput()
{
    QProcess command;
    // The child sees the same QUILLPOST_KEY_FILE, so what it prints can be read with this test's
    // key.
    command.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    command.start(QStringLiteral(QUILLPOST_PASSWD_BIN), QStringList());
    QVERIFY(command.waitForStarted());
    // One line and then end of input, with no terminal, so the command reads the password from its
    // standard input.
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
    // With no input at all the command exits with status 1.
    QCOMPARE(empty.exitCode(), 1);
}

void TestVestra::passwordPromptGivesEchoBack_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("typed"); // from the keyboard (the terminal sends it), else kill
    QTest::newRow("Ctrl-C") << int(SIGINT) << true;
    QTest::newRow("Ctrl-\\") << int(SIGQUIT) << true;
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGHUP") << int(SIGHUP) << false;
    QTest::newRow("answered") << 0 << false;
}

void TestVestra::passwordPromptGivesEchoBack()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, typed);
    int master = -1;
    int slave = -1;
    // The child gets the slave end as its terminal; the test talks through the master and reads
    // the echo settings from the slave.
    QVERIFY(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // The terminal becomes the child's controlling terminal and standard streams.
        ::setsid();
        // A zero core limit, so the SIGQUIT row leaves no core file.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore); // SIGQUIT would dump one
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
        ::close(master);
        ::execl(QUILLPOST_PASSWD_BIN, QUILLPOST_PASSWD_BIN, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Terminal attributes belong to the terminal, so reading them through the slave shows what the
    // child set.
    const auto echoOn = [slave] {
        termios settings{};
        return ::tcgetattr(slave, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    };
    // Echo is on before the command starts, so it being on at the end shows it was restored.
    QVERIFY(echoOn());

    // Waits for a prompt, written before the echo goes off, then for the echo to go off.
    QByteArray seen;
    QDeadlineTimer deadline(30000);
    // Reads from the master in 100 ms polls until the prompt text arrives, then waits for echo to
    // turn off; both must happen before the shared 30-second deadline.
    const auto promptShown = [&](const char* prompt) {
        while (!seen.contains(prompt) && !deadline.hasExpired()) {
            pollfd ready{master, POLLIN, 0};
            char buffer[256];
            // Reads only when poll reports data; any other outcome counts as nothing read.
            const ssize_t count = ::poll(&ready, 1, 100) > 0 ? ::read(master, buffer, sizeof buffer) : 0;
            if (count > 0)
                seen.append(buffer, count);
        }
        while (echoOn() && !deadline.hasExpired())
            QThread::msleep(20);
        return seen.contains(prompt) && !echoOn();
    };
    QVERIFY2(promptShown("Password: "), seen.constData());

    if (signalNumber == 0) {
        // The password is typed twice; the second prompt is "Again: " and comes with echo off once
        // more.
        QCOMPARE(::write(master, "hunter2\n", 8), ssize_t(8));
        QVERIFY2(promptShown("Again: "), seen.constData());
        QCOMPARE(::write(master, "hunter2\n", 8), ssize_t(8));
    } else if (typed) {
        const char key = signalNumber == SIGINT ? '\x03' : '\x1c';
        QCOMPARE(::write(master, &key, 1), ssize_t(1));
    } else {
        QCOMPARE(::kill(child, signalNumber), 0);
    }
    int status = 0;
    pid_t ended = 0;
    // Polls without blocking until the child ends or the deadline passes, reading the master
    // meanwhile so the child is never stuck writing to a full terminal.
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && !deadline.hasExpired()) {
        char buffer[256];
        [[maybe_unused]] const ssize_t drained = ::read(master, buffer, sizeof buffer); // keeps the terminal moving
        QThread::msleep(20);
    }
    // A child still alive at the deadline is killed, and the comparison below then fails.
    if (ended == 0)
        ::kill(child, SIGKILL);
    QCOMPARE(ended, child);
    // Answering both prompts must end in a normal exit with status 0.
    if (signalNumber == 0) {
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    } else {
        // Ended by the signal itself, as without the handler.
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), signalNumber);
    }
    // Echo must be back on in every row, whether the prompt was answered, typed away or killed.
    QVERIFY(echoOn());
    ::close(master);
    ::close(slave);
}

QTEST_GUILESS_MAIN(TestVestra)
#include "tst_vestra.moc"
