/*
 * Tests how ResentConfig loads its JSON configuration file, checks it and words its error
 * messages, and how RunningConfig reloads it while the service runs. Every file starts from one
 * base object: keys are removed from it, changes are written over it, and writeConfig or writeRaw
 * saves the result in a temporary directory. Each case then loads the file and reads the getters
 * back, or uses failureOf to catch the text a load or setter throws. Many reload cases rewrite the
 * same base.json, so a reload reads whatever the latest write left there. initTestCase must run
 * first: the base object points at the source directory, CA directory and CA file that it creates.
 */
#include <OAuthTokenSource.h>
#include <ResentConfig.h>
#include <RunningConfig.h>
#include <Trace.h>

#include <Exception.h>
#include <InternalKeys.h>
#include <LangBundle.h>
#include <Translator.h>

#include <FailureOf.h>
#include <LanguageScope.h>
#include <OutputCapture.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Root passes every permission check, so a root test drops its real and
// effective user ids to "nobody" for the call and keeps root as the saved id
// to come back. With keepRealRoot only the effective id changes: access()
// still answers for root while open() runs as nobody. An ordinary user meets
// the permissions as they are and switches nothing.
class Unprivileged
{
public:
    // Only a process whose effective id is root tries the switch. setresuid takes the real,
    // effective and saved ids in that order, and the saved id is always 0, which lets the
    // destructor climb back. A refused switch is recorded rather than thrown, so the caller can
    // skip the case instead of running it as root.
    explicit Unprivileged(bool keepRealRoot = false)
    {
        // An ordinary user leaves both flags false: failed() reports false and the destructor does
        // nothing.
        if (geteuid() != 0)
            return;
        const passwd* nobody = getpwnam("nobody");
        // If the system has no account named nobody, a fixed fallback id is used instead of the
        // looked-up one.
        const uid_t uid = nobody ? nobody->pw_uid : 65534;
        // With keepRealRoot the real id stays 0 and only the effective id becomes nobody's.
        // Without it, both the real and effective ids change.
        m_switched = setresuid(keepRealRoot ? 0 : uid, uid, 0) == 0;
        m_failed = !m_switched;
    }
    // Returns to root only if the switch really happened. A failure to return ends the whole run,
    // because every later case would otherwise run as nobody and meet different permissions.
    ~Unprivileged()
    {
        if (m_switched && setresuid(0, 0, 0) != 0)
            qFatal("Cannot return to the root user");
    }
    // Copying is deleted so that exactly one object owns the switch and the single return to root.
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;

    // True only when the process was root and setresuid refused to switch.
    bool failed() const { return m_failed; }

private:
    // m_switched decides whether the destructor restores the ids. m_failed is set only after a
    // refused attempt, so a non-root run reports neither flag.
    bool m_switched = false;
    bool m_failed = false;
};

// Uses no RFC 2047 encoding, so the expected values can be written as plain strings. A null list,
// which is what value() gives for an absent role, yields the same empty list as an empty one.
QStringList rendered(const QList<FullEmailAddress*>* list)
{
    QStringList texts;
    if (list) {
        for (const FullEmailAddress* address : *list)
            texts.append(address->toString(rfc2047None));
    }
    return texts;
}

// Each thrown message starts with the signature of the method that raised it, then an arrow. A bad
// waitingTime during a load is still reported under the wait setter's prefix, not under
// loadConfig's.
const QString LoadPrefix = QStringLiteral("bool ResentConfig::loadConfig() -> ");
const QString WaitPrefix = QStringLiteral("void ResentConfig::setTimeBeforeNewLoop(int) -> ");
// Unlike the CA setters, whose prefix shows the argument after '=', this signature shows nothing
// after '=', so the password never appears in the text.
const QString PasswordPrefix = QStringLiteral("void ResentConfig::setSmtpPassword(const QString&=) -> ");

// The SMTP settings of base.json.
void checkBaseSmtpSettings(const ResentConfig& config)
{
    QCOMPARE(config.smtpHost(), QStringLiteral("smtp.example.com"));
    QCOMPARE(config.smtpPort(), quint16(2525));
    QCOMPARE(config.smtpTransport(), EmailTransport::start_tls);
    QCOMPARE(config.smtpAuthentication(), EmailAuthMode::login);
    // smtpUser and smtpPassword return pointers, which are null when the key is absent; the
    // dereference relies on base.json setting both.
    QCOMPARE(*config.smtpUser(), QStringLiteral("base-user"));
    // The base stores "Cbase-secret". The getter returns the text without its form letter C.
    QCOMPARE(*config.smtpPassword(), QStringLiteral("base-secret"));
    QCOMPARE(config.smtpStallTimeout(), 90);
}

} // namespace

// The configuration, loaded from real JSON files, and its reload by the
// running service.
class TestResentConfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    // Each private slot is one case. QtTest calls initTestCase before any of them, and a slot
    // named X_data supplies the rows that X fetches with QFETCH.
    void defaults();
    void withoutSenderTakesFirstAuthor();

    void baseFileFillsEveryField();
    void loadFailures_data();
    void loadFailures();
    void frenchLoadFailures_data();
    void frenchLoadFailures();
    void parsingFailures_data();
    void parsingFailures();
    void permissionFailures_data();
    void permissionFailures();
    void unopenableFile();
    void keyValues_data();
    void keyValues();
    void ignoredOptionalTexts();
    void failedDirectory();
    void metricsFile();
    void passwordForms_data();
    void passwordForms();
    void oauthLoadFailures_data();
    void oauthLoadFailures();
    void oauthSources_data();
    void oauthSources();
    void reloadKeepsTheOAuthSource();
    void addressLists_data();
    void addressLists();
    void reloadLeavesSmtpSettingsAndOneShot();
    void reloadDropsAbsentAddressLists();
    void reloadResetsAbsentKeys();
    void reloadChangesThePace();
    void failedReloadChangesNothing_data();
    void failedReloadChangesNothing();
    void reloadPutsTheWholeFileInForce();
    void setterChecks_data();
    void setterChecks();
    void appendEmailToAddressing();
    void sessionSettingsAndEnvelopeAtLoad_data();
    void sessionSettingsAndEnvelopeAtLoad();

private:
    // Builds the valid base object that every file starts from. It reads m_source, m_caDir and
    // m_caFile, so it is usable only after initTestCase has set them.
    QJsonObject baseConfig() const;
    // The default name config.json is shared by the one-shot loads. base.json is the name loadBase
    // and the reload cases rewrite.
    QString writeConfig(const QJsonObject& changes = {}, const QStringList& removed = {},
                        const QString& name = QStringLiteral("config.json")) const;
    QString writeRaw(const QByteArray& content, const QString& name) const;
    // The file is named base.json so that later writes to that name change what reloaded() and
    // RunningConfig::reload read.
    std::unique_ptr<ResentConfig> loadBase();
    // Reloads running from its file, now holding the base file with the
    // changes and removals; returns what the reload wrote on standard output
    // and standard error.
    bool reload(RunningConfig& running, const QJsonObject& changes, const QStringList& removed, QString& out,
                QString& err);
    // Every file and directory of the run lives under m_dir.
    QString path(const QString& name) const { return m_dir.filePath(name); }
    // A directory of its own for a row of the permission cases.
    QString rowDir(const QString& tag) const
    {
        // Each run of characters that is not a letter or digit becomes one hyphen. For example,
        // the tag "unreadable CA file" gives perm-unreadable-CA-file, so each row has its own
        // files and one row's modes cannot affect another.
        static const QRegularExpression separators(QStringLiteral("[^A-Za-z0-9]+"));
        return path(QStringLiteral("perm-") + QString(tag).replace(separators, QStringLiteral("-")));
    }
    // Shared by the three failure tables, so checkFailureRow can fetch the same four columns for
    // all of them.
    static void addFailureColumns();
    void checkFailureRow();

    // QTemporaryDir removes the directory and its content when the test object is destroyed.
    QTemporaryDir m_dir;
    // Paths inside m_dir, set once in initTestCase and referred to by baseConfig and by the
    // expected messages.
    QString m_source;
    QString m_caDir;
    QString m_caFile;
};

void TestResentConfig::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Sets the key-file variable before any configuration is loaded, to a path inside the
    // temporary directory.
    qputenv("QUILLPOST_KEY_FILE", path(QStringLiteral("key/password.key")).toUtf8());
    // English for every case, so the expected texts match. frenchLoadFailures switches language
    // only for its own rows.
    LanguageScope::use(QStringLiteral("en_US"));

    // Open to every user: the permission cases run as "nobody" when root.
    QVERIFY(QFile::setPermissions(m_dir.path(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                      | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    // The shared source directory: every base file names it as "source".
    m_source = path(QStringLiteral("source"));
    m_caDir = path(QStringLiteral("ca"));
    m_caFile = path(QStringLiteral("ca/ca.pem"));
    QVERIFY(QDir().mkpath(m_source));
    QVERIFY(QDir().mkpath(m_caDir));
    QVERIFY(QDir().mkpath(path(QStringLiteral("other-source"))));
    QVERIFY(QDir().mkpath(path(QStringLiteral("failed"))));
    // source/refused lies in the scanned tree, while source/.refused is hidden. The loadFailures
    // and failedDirectory cases rely on that difference.
    QVERIFY(QDir().mkpath(path(QStringLiteral("source/refused"))));
    QVERIFY(QDir().mkpath(path(QStringLiteral("source/.refused"))));
    // A PEM frame with no body: the cases only need a CA file that exists and can be read.
    writeRaw("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", QStringLiteral("ca/ca.pem"));
}

QJsonObject TestResentConfig::baseConfig() const
{
    // Every key a load needs is present and valid. resentTo holds two addresses so list order can
    // be checked. The password has the clear form letter C, and "commands" is the verbose level
    // that reads back as DialogOnly.
    return QJsonObject{
        {QStringLiteral("source"), m_source},
        {QStringLiteral("waitingTime"), 7},
        {QStringLiteral("oneShot"), true},
        {QStringLiteral("recursive"), true},
        {QStringLiteral("delete"), true},
        {QStringLiteral("smtpSender"), QStringLiteral("Base Sender <sender@example.com>")},
        {QStringLiteral("resentFrom"), QStringLiteral("Base Author <author@example.com>")},
        {QStringLiteral("resentReplyTo"), QStringLiteral("reply@example.com")},
        {QStringLiteral("resentTo"), QStringLiteral("to@example.com, second-to@example.com")},
        {QStringLiteral("resentCc"), QStringLiteral("cc@example.com")},
        {QStringLiteral("resentBcc"), QStringLiteral("bcc@example.com")},
        {QStringLiteral("smtpHost"), QStringLiteral("smtp.example.com")},
        {QStringLiteral("smtpPort"), 2525},
        {QStringLiteral("smtpTransport"), QStringLiteral("start_tls")},
        {QStringLiteral("smtpAuthentication"), QStringLiteral("login")},
        {QStringLiteral("smtpUser"), QStringLiteral("base-user")},
        {QStringLiteral("smtpPassword"), QStringLiteral("Cbase-secret")},
        {QStringLiteral("smtpStallTimeout"), 90},
        {QStringLiteral("CACertsDir"), m_caDir},
        {QStringLiteral("CACertFile"), m_caFile},
        {QStringLiteral("verbose"), QStringLiteral("commands")},
    };
}

QString TestResentConfig::writeRaw(const QByteArray& content, const QString& name) const
{
    const QString file = path(name);
    QFile out(file);
    // A failure to open or to write every byte ends the run with qFatal rather than failing one
    // case, because every later check would read a wrong file.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(content) != content.size())
        qFatal("Cannot write %s", qPrintable(file));
    return file;
}

QString TestResentConfig::writeConfig(const QJsonObject& changes, const QStringList& removed, const QString& name) const
{
    // A fresh base for each call, so earlier changes never carry over between files.
    QJsonObject root = baseConfig();
    // Removals come before changes, so a key that is both removed and changed ends up with the
    // change.
    for (const QString& key : removed)
        root.remove(key);
    for (auto it = changes.begin(); it != changes.end(); ++it)
        root.insert(it.key(), it.value());
    // toJson writes indented text; load depends on the content only, not on the layout.
    return writeRaw(QJsonDocument(root).toJson(), name);
}

std::unique_ptr<ResentConfig> TestResentConfig::loadBase()
{
    // An unchanged base, loaded straight away, for cases that start from a valid configuration.
    return ResentConfig::load(writeConfig({}, {}, QStringLiteral("base.json")));
}

bool TestResentConfig::reload(RunningConfig& running, const QJsonObject& changes, const QStringList& removed,
                              QString& out, QString& err)
{
    // Rewrites base.json, the file that the running configuration was loaded from, so the reload
    // reads the new content.
    writeConfig(changes, removed, QStringLiteral("base.json"));
    Trace trace{QLocale(QLocale::English)};
    // Output is captured only around the reload call; finish() returns what the reload wrote to
    // each stream.
    OutputCapture output(stdout);
    OutputCapture errors(stderr);
    // The result tells whether the new file was put in force; the captured texts show the notice
    // or the failure.
    const bool reloaded = running.reload(trace);
    out = QString::fromUtf8(output.finish());
    err = QString::fromUtf8(errors.finish());
    return reloaded;
}

void TestResentConfig::sessionSettingsAndEnvelopeAtLoad_data()
{
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<QStringList>("removed");
    QTest::addColumn<QString>("sender");         // of the envelope, and of the session's settings
    QTest::addColumn<QStringList>("recipients"); // of the envelope

    // The envelope lists the recipients in To, Cc, then Bcc order, as the first row expects.
    const QStringList all{QStringLiteral("to@example.com"), QStringLiteral("second-to@example.com"),
                          QStringLiteral("cc@example.com"), QStringLiteral("bcc@example.com")};
    QTest::newRow("sender first") << QJsonObject() << QStringList() << "sender@example.com" << all;
    // Without smtpSender, the author's address becomes the sender of both the envelope and the
    // session.
    QTest::newRow("author without a sender")
        << QJsonObject() << QStringList{QStringLiteral("smtpSender")} << "author@example.com" << all;
    // Cc repeats an address already in To, and Bcc is removed. The envelope keeps that address
    // once, at its first place.
    QTest::newRow("a recipient given twice goes once")
        << QJsonObject{{QStringLiteral("resentCc"), QStringLiteral("to@example.com")}}
        << QStringList{QStringLiteral("resentBcc")} << "sender@example.com"
        << QStringList{QStringLiteral("to@example.com"), QStringLiteral("second-to@example.com")};
}

void TestResentConfig::sessionSettingsAndEnvelopeAtLoad()
{
    QFETCH(QJsonObject, changes);
    QFETCH(QStringList, removed);
    QFETCH(QString, sender);
    QFETCH(QStringList, recipients);

    // Made once, as the file loads: what every session opens with.
    const std::unique_ptr<ResentConfig> config = ResentConfig::load(writeConfig(changes, removed));
    // envelope() and smtpSettings() are built at load time, not for each session.
    QCOMPARE(config->envelope().sender, sender);
    QCOMPARE(config->envelope().recipients, recipients);
    QCOMPARE(config->sender()->email(), sender);
    // A reference into the configuration, valid while config lives.
    const SmtpSettings& settings = config->smtpSettings();
    QCOMPARE(settings.sender().email(), sender);
    QCOMPARE(settings.host(), QStringLiteral("smtp.example.com"));
    QCOMPARE(settings.port(), quint16(2525));
    QCOMPARE(settings.transport(), EmailTransport::start_tls);
    QCOMPARE(settings.authenticationMode(), EmailAuthMode::login);
    QCOMPARE(settings.user(), QStringLiteral("base-user"));
    // The clear password, taken once from its form.
    QCOMPARE(settings.password(), QStringLiteral("base-secret"));
    QCOMPARE(settings.stallTimeout(), 90);
    // The CA paths are passed to the session as written in the file.
    QCOMPARE(settings.caDirCerts(), m_caDir);
    QCOMPARE(settings.caCertFile(), m_caFile);
    // "commands" in the base file reads back as DialogOnly.
    QCOMPARE(settings.verboseMode(), DialogOnly);
    // The settings' text form leaves out the clear password.
    QVERIFY(!settings.toString().contains(QStringLiteral("base-secret")));
}

void TestResentConfig::defaults()
{
    // A default-built object that is never loaded: no file, no addresses and no CA paths.
    const auto config = std::make_unique<ResentConfig>();
    QCOMPARE(config->timeBeforeNewLoop(), 0);
    QVERIFY(!config->isOneShot());
    QVERIFY(!config->deletAfterSending());
    QVERIFY(!config->isRecursive());
    // Certificate checks are on unless something turns them off.
    QVERIFY(config->isCertVerified());
    QVERIFY(config->configFile().isEmpty());
    QVERIFY(config->sourcePath().isEmpty());
    QVERIFY(config->smtpHost().isEmpty());
    QCOMPARE(config->smtpPort(), quint16(0));
    QCOMPARE(config->smtpTransport(), EmailTransport::clear);
    QCOMPARE(config->smtpAuthentication(), EmailAuthMode::none);
    QVERIFY(!config->smtpUser());
    QVERIFY(!config->smtpPassword());
    // 300 is also what a loaded file without smtpStallTimeout gives, as keyValues shows.
    QCOMPARE(config->smtpStallTimeout(), 300);
    QVERIFY(config->addressing().isEmpty());
    QVERIFY(!config->sender());
    QVERIFY(!config->dirOfCACerts());
    QVERIFY(!config->fileOfCACert());
    QCOMPARE(config->verboseMode(), VerboseNone);
}

void TestResentConfig::withoutSenderTakesFirstAuthor()
{
    // resentFrom holds two authors. smtpSender and resentCc are removed, so the sender role is
    // absent and cc starts with no list.
    const QString file = writeConfig(
        {{QStringLiteral("resentFrom"), QStringLiteral("First Author <first@example.com>, second@example.com")}},
        {QStringLiteral("smtpSender"), QStringLiteral("resentCc")});
    const std::unique_ptr<ResentConfig> config = ResentConfig::load(file);
    QVERIFY(!config->addressing().contains(EmailRecipient::sender));
    // With no sender list, sender() falls back to the first from address, not the second.
    QVERIFY(config->sender());
    QCOMPARE(config->sender()->toString(rfc2047None), QStringLiteral("\"First Author\" <first@example.com>"));

    // An absent role gets its list on the first append.
    FullEmailAddress cc(QStringLiteral("<cc@example.com>"));
    // The address is valid, so the call adds it to a new cc list.
    config->appendEmailToAddressing(cc, EmailRecipient::cc);
    // The rendered form has brackets and no display name, since the address was given without one.
    QCOMPARE(rendered(config->addressing().value(EmailRecipient::cc)), QStringList{QStringLiteral("<cc@example.com>")});

    // Once a sender list exists, it comes first.
    QCOMPARE(loadBase()->sender()->toString(rfc2047None), QStringLiteral("\"Base Sender\" <sender@example.com>"));
}

void TestResentConfig::baseFileFillsEveryField()
{
    const std::unique_ptr<ResentConfig> config = loadBase();
    // configFile() holds the path exactly as it was passed to load.
    QCOMPARE(config->configFile(), path(QStringLiteral("base.json")));
    QCOMPARE(config->sourcePath(), m_source);
    QCOMPARE(config->timeBeforeNewLoop(), 7);
    QVERIFY(config->isOneShot());
    QVERIFY(config->isRecursive());
    QVERIFY(config->deletAfterSending());
    // The SMTP settings match the base values, with the clear password already taken out of its
    // form.
    checkBaseSmtpSettings(*config);
    QCOMPARE(*config->dirOfCACerts(), m_caDir);
    QCOMPARE(*config->fileOfCACert(), m_caFile);
    QCOMPARE(config->verboseMode(), DialogOnly);

    // A copy of the role map, taken once so all the following lookups read the same map.
    const RecipientsMap addressing = config->addressing();
    // Display names come back quoted and addresses bracketed; an address given without a name
    // renders as the bracketed address alone.
    QCOMPARE(rendered(addressing.value(EmailRecipient::sender)),
             QStringList{QStringLiteral("\"Base Sender\" <sender@example.com>")});
    QCOMPARE(rendered(addressing.value(EmailRecipient::from)),
             QStringList{QStringLiteral("\"Base Author\" <author@example.com>")});
    QCOMPARE(rendered(addressing.value(EmailRecipient::replyto)), QStringList{QStringLiteral("<reply@example.com>")});
    // The two To addresses keep the order in which the file gives them.
    QCOMPARE(rendered(addressing.value(EmailRecipient::to)),
             (QStringList{QStringLiteral("<to@example.com>"), QStringLiteral("<second-to@example.com>")}));
    QCOMPARE(rendered(addressing.value(EmailRecipient::cc)), QStringList{QStringLiteral("<cc@example.com>")});
    QCOMPARE(rendered(addressing.value(EmailRecipient::bcc)), QStringList{QStringLiteral("<bcc@example.com>")});
    // sender() returns the very first object of the sender list, so the pointers compare equal.
    QCOMPARE(config->sender(), addressing.value(EmailRecipient::sender)->first());
}

void TestResentConfig::addFailureColumns()
{
    // path: a QString to load as it is, or no value to load the base file
    // with the changes and removals.
    QTest::addColumn<QVariant>("path");
    // A JSON object of keys written over the base; it is ignored when path holds a value.
    QTest::addColumn<QJsonObject>("changes");
    // Keys taken out of the base before the changes are written.
    QTest::addColumn<QStringList>("removed");
    // The whole text that failureOf must return, prefix included.
    QTest::addColumn<QString>("expected");
}

// Body shared by the three failure tables: it builds or picks the file, loads it and compares the
// thrown text.
void TestResentConfig::checkFailureRow()
{
    QFETCH(QVariant, path);
    QFETCH(QJsonObject, changes);
    QFETCH(QStringList, removed);
    QFETCH(QString, expected);

    // For example, the "empty path" row holds QVariant(QString()), which is valid, so load
    // receives an empty path. Rows built with an invalid QVariant() write the base with their
    // changes instead.
    const QString file = path.isValid() ? path.toString() : writeConfig(changes, removed);
    // failureOf returns the thrown message, or an empty string when the call returns normally.
    const QString message = failureOf([&] { ResentConfig::load(file); });
    // The returned ResentConfig is discarded; only the message matters here.
    QCOMPARE(message, expected);
    // No failure text may contain "secret", the word the base and most rows use in their password
    // values.
    QVERIFY2(!message.contains(QLatin1String("secret")), qPrintable(message));
}

void TestResentConfig::loadFailures_data()
{
    addFailureColumns();
    // An invalid QVariant: rows added through row() build their file from the base.
    const QVariant base;
    const QJsonObject none;
    const QString missing = path(QStringLiteral("missing"));
    // The common wording of a number outside its range, with three blanks to fill: key, value and
    // condition.
    const QString integer = QStringLiteral("Invalid value for parameter [%1=%2]; required condition: %3");
    // Adds a row whose file is built from the base, so only the changes, removals and expected
    // text differ.
    const auto row = [&](const char* tag, const QJsonObject& changes, const QStringList& removed,
                         const QString& expected) { QTest::newRow(tag) << base << changes << removed << expected; };
    // For example, port("0") gives the load prefix, then [smtpPort=0], then the condition > 0 && <
    // 65536.
    const auto port = [&](const QString& value) {
        return LoadPrefix + integer.arg(QStringLiteral("smtpPort"), value, QStringLiteral("> 0 && < 65536"));
    };
    const auto stall = [&](const QString& value) {
        return LoadPrefix + integer.arg(QStringLiteral("smtpStallTimeout"), value, QStringLiteral("> 0 && < 3601"));
    };
    // Reported under the setter's own parameter name, timeMn, and the setter's prefix, not under
    // the JSON key.
    const auto wait = [&](const QString& value) {
        return WaitPrefix + integer.arg(QStringLiteral("timeMn"), value, QStringLiteral("> 0 && < 61"));
    };
    // Wording used both for a missing key and for a key of the wrong type.
    const QString undefined = LoadPrefix + QStringLiteral("JSON property [%1] not defined");
    const QString noSender = LoadPrefix + QStringLiteral("No sender email address or author email address provided");
    const QString authValue = LoadPrefix + QStringLiteral("Invalid JSON property value [smtpAuthentication=]");
    const QString badPassword = PasswordPrefix + QStringLiteral("Invalid password format");

    // A valid but empty string: load is asked to read the empty path.
    QTest::newRow("empty path") << QVariant(QString()) << none << QStringList()
                                << LoadPrefix + QStringLiteral("No configuration file has been defined");
    QTest::newRow("no such file") << QVariant(missing) << none << QStringList()
                                  << LoadPrefix + QStringLiteral("Cannot read file [%1]").arg(missing);
    // A directory given as the configuration file gets the same text as a file that does not
    // exist.
    QTest::newRow("directory") << QVariant(m_source) << none << QStringList()
                               << LoadPrefix + QStringLiteral("Cannot read file [%1]").arg(m_source);

    row("source absent", none, {QStringLiteral("source")}, undefined.arg(QStringLiteral("source")));
    // A source of the wrong type reads as not defined, like an absent key.
    row("source a number", {{QStringLiteral("source"), 3}}, {}, undefined.arg(QStringLiteral("source")));
    // An existing path that is a file, not a directory, is refused.
    row("source a file", {{QStringLiteral("source"), m_caFile}}, {},
        LoadPrefix + QStringLiteral("File [%1] is not an accessible directory").arg(m_caFile));
    row("source missing", {{QStringLiteral("source"), missing}}, {},
        LoadPrefix + QStringLiteral("File [%1] is not an accessible directory").arg(missing));

    row("waitingTime 0", {{QStringLiteral("waitingTime"), 0}}, {}, wait(QStringLiteral("0")));
    row("waitingTime 61", {{QStringLiteral("waitingTime"), 61}}, {}, wait(QStringLiteral("61")));
    // A fractional value is reported as 0, not 2.5, unlike smtpSessions further down, which shows
    // the value as written.
    row("waitingTime 2.5 counts as 0", {{QStringLiteral("waitingTime"), 2.5}}, {}, wait(QStringLiteral("0")));
    // 4294967296 is 2 to the 32nd, beyond int: also reported as 0.
    row("waitingTime beyond int counts as 0", {{QStringLiteral("waitingTime"), 4294967296.0}}, {},
        wait(QStringLiteral("0")));
    // A negative value is reported as written.
    row("waitingTime negative", {{QStringLiteral("waitingTime"), -3}}, {}, wait(QStringLiteral("-3")));

    // With both smtpSender and resentFrom removed, the sender check fails.
    row("neither sender nor author", none, {QStringLiteral("smtpSender"), QStringLiteral("resentFrom")}, noSender);
    // Only resentTo remains. Recipients alone do not make up for the missing sender and author.
    row("only recipients", none,
        {QStringLiteral("smtpSender"), QStringLiteral("resentFrom"), QStringLiteral("resentReplyTo"),
         QStringLiteral("resentCc"), QStringLiteral("resentBcc")},
        noSender);
    // An address that cannot be used is never dropped: the key and the
    // address are named.
    row("author invalid, no sender", {{QStringLiteral("resentFrom"), QStringLiteral("author@localhost")}},
        {QStringLiteral("smtpSender")},
        LoadPrefix
            + QStringLiteral("Key resentFrom: The address [author@localhost] cannot be used: it is not an address "
                             "of the form local-part@domain.tld"));
    // A non-string sender is refused with its JSON value, 1, shown after '='.
    row("sender not a string", {{QStringLiteral("smtpSender"), 1}}, {},
        LoadPrefix + QStringLiteral("Invalid JSON property value [smtpSender=1]"));
    // Empty strings count as no address, so the result is the same as removing both keys.
    row("sender and author empty",
        {{QStringLiteral("smtpSender"), QString()}, {QStringLiteral("resentFrom"), QString()}}, {}, noSender);
    // resentCc is empty and the other two recipient keys are removed, which leaves no recipient at
    // all.
    row("no recipient", {{QStringLiteral("resentCc"), QString()}},
        {QStringLiteral("resentTo"), QStringLiteral("resentBcc")},
        LoadPrefix
            + QStringLiteral("No recipient address: resentTo, resentCc and resentBcc give none, so no message could "
                             "be sent"));

    // A required SMTP key that is absent is named in the message.
    row("smtpHost absent", none, {QStringLiteral("smtpHost")}, undefined.arg(QStringLiteral("smtpHost")));
    // A host of the wrong type reads as not defined, like a missing one.
    row("smtpHost a number", {{QStringLiteral("smtpHost"), 25}}, {}, undefined.arg(QStringLiteral("smtpHost")));
    row("smtpPort absent", none, {QStringLiteral("smtpPort")}, undefined.arg(QStringLiteral("smtpPort")));
    // A port written as a string is not read as a number: it counts as not defined.
    row("smtpPort a string", {{QStringLiteral("smtpPort"), QStringLiteral("25")}}, {},
        undefined.arg(QStringLiteral("smtpPort")));
    row("smtpPort 0", {{QStringLiteral("smtpPort"), 0}}, {}, port(QStringLiteral("0")));
    row("smtpPort 65536", {{QStringLiteral("smtpPort"), 65536}}, {}, port(QStringLiteral("65536")));
    // 25.5 is reported as 0, like a fractional waitingTime.
    row("smtpPort 25.5 counts as 0", {{QStringLiteral("smtpPort"), 25.5}}, {}, port(QStringLiteral("0")));
    row("smtpTransport absent", none, {QStringLiteral("smtpTransport")},
        undefined.arg(QStringLiteral("smtpTransport")));
    // A JSON null counts as absent.
    row("smtpTransport null", {{QStringLiteral("smtpTransport"), QJsonValue::Null}}, {},
        undefined.arg(QStringLiteral("smtpTransport")));
    // Any non-string authentication value is refused with nothing after '=', whatever the file
    // held.
    row("smtpAuthentication a number", {{QStringLiteral("smtpAuthentication"), 3}}, {}, authValue);
    row("smtpAuthentication true", {{QStringLiteral("smtpAuthentication"), true}}, {}, authValue);
    row("smtpAuthentication an array", {{QStringLiteral("smtpAuthentication"), QJsonArray{QStringLiteral("login")}}},
        {}, authValue);

    // Form letters must be upper case. A lower-case e is refused like a value with no form letter
    // at all.
    row("password lower-case e", {{QStringLiteral("smtpPassword"), QStringLiteral("esecret-word")}}, {}, badPassword);
    row("password without form letter", {{QStringLiteral("smtpPassword"), QStringLiteral("secret-word")}}, {},
        badPassword);
    // An empty value has no form letter, so it is refused too.
    row("password empty", {{QStringLiteral("smtpPassword"), QString()}}, {}, badPassword);
    // E followed by text that does not decipher fails in the decipher step, and that message
    // carries no method prefix.
    row("password E undecipherable", {{QStringLiteral("smtpPassword"), QStringLiteral("Esecret-word")}}, {},
        QStringLiteral("The enciphered password is malformed"));

    // The stall timeout accepts 1 to 3600 seconds; 0 and 3601 fall just outside.
    row("smtpStallTimeout 0", {{QStringLiteral("smtpStallTimeout"), 0}}, {}, stall(QStringLiteral("0")));
    row("smtpStallTimeout 3601", {{QStringLiteral("smtpStallTimeout"), 3601}}, {}, stall(QStringLiteral("3601")));
    row("smtpStallTimeout 1.5 counts as 0", {{QStringLiteral("smtpStallTimeout"), 1.5}}, {},
        stall(QStringLiteral("0")));

    // minFileAge alone accepts 0: its condition is >= 0 rather than > 0.
    const QString minAgePrefix = QStringLiteral("void ResentConfig::setMinFileAge(int) -> ");
    row("minFileAge -1", {{QStringLiteral("minFileAge"), -1}}, {},
        minAgePrefix
            + integer.arg(QStringLiteral("minFileAge"), QStringLiteral("-1"), QStringLiteral(">= 0 && < 3601")));
    row("minFileAge 3601", {{QStringLiteral("minFileAge"), 3601}}, {},
        minAgePrefix
            + integer.arg(QStringLiteral("minFileAge"), QStringLiteral("3601"), QStringLiteral(">= 0 && < 3601")));
    // For example, bounded("smtpSessions", "17", 16) gives the condition > 0 && < 17, so max is
    // the largest value accepted.
    const auto bounded = [&](const char* key, const QString& value, int max) {
        return LoadPrefix + integer.arg(QLatin1String(key), value, QStringLiteral("> 0 && < %1").arg(max + 1));
    };
    // The wording for a value of the wrong JSON type, shown as JSON text after '='.
    const QString jsonValue = LoadPrefix + QStringLiteral("Invalid JSON property value [%1=%2]");
    row("smtpSessions 0", {{QStringLiteral("smtpSessions"), 0}}, {}, bounded("smtpSessions", QStringLiteral("0"), 16));
    row("smtpSessions 17", {{QStringLiteral("smtpSessions"), 17}}, {},
        bounded("smtpSessions", QStringLiteral("17"), 16));
    // Shown as written, not as the whole number it is not.
    row("smtpSessions 2.5", {{QStringLiteral("smtpSessions"), 2.5}}, {},
        bounded("smtpSessions", QStringLiteral("2.5"), 16));
    // A number written as a string is refused, and its value is shown with its JSON quotes.
    row("smtpSessions a string", {{QStringLiteral("smtpSessions"), QStringLiteral("4")}}, {},
        jsonValue.arg(QStringLiteral("smtpSessions"), QStringLiteral("\"4\"")));
    // Zero is refused when written, although an absent key means no limit, as keyValues shows.
    row("maxMessagesPerMinute 0", {{QStringLiteral("maxMessagesPerMinute"), 0}}, {},
        bounded("maxMessagesPerMinute", QStringLiteral("0"), 60000));
    row("maxMessagesPerMinute 60001", {{QStringLiteral("maxMessagesPerMinute"), 60001}}, {},
        bounded("maxMessagesPerMinute", QStringLiteral("60001"), 60000));
    row("maxMessagesPerMinute negative", {{QStringLiteral("maxMessagesPerMinute"), -30}}, {},
        bounded("maxMessagesPerMinute", QStringLiteral("-30"), 60000));
    row("maxRetryHours 0", {{QStringLiteral("maxRetryHours"), 0}}, {},
        bounded("maxRetryHours", QStringLiteral("0"), 8760));
    row("maxRetryHours 8761", {{QStringLiteral("maxRetryHours"), 8761}}, {},
        bounded("maxRetryHours", QStringLiteral("8761"), 8760));
    // A boolean for a count is shown as the JSON word true.
    row("maxRetryHours true", {{QStringLiteral("maxRetryHours"), true}}, {},
        jsonValue.arg(QStringLiteral("maxRetryHours"), QStringLiteral("true")));

    // failedDir must name an existing directory.
    const QString illegalFailedDir = LoadPrefix + QStringLiteral("Invalid directory for refused emails [%1]");
    row("failedDir missing", {{QStringLiteral("failedDir"), missing}}, {}, illegalFailedDir.arg(missing));
    row("failedDir a file", {{QStringLiteral("failedDir"), m_caFile}}, {}, illegalFailedDir.arg(m_caFile));
    // A message moved there would be found and sent again.
    const QString scanned = LoadPrefix
        + QStringLiteral("The directory for refused emails [%1] must not be scanned with the source directory [%2]");
    // The source itself is refused as failedDir, and the message names the same path twice.
    row("failedDir the source", {{QStringLiteral("failedDir"), m_source}}, {}, scanned.arg(m_source, m_source));
    // A visible subdirectory of the source is scanned with it, so it is refused too.
    row("failedDir in the source", {{QStringLiteral("failedDir"), path(QStringLiteral("source/refused"))}}, {},
        scanned.arg(path(QStringLiteral("source/refused")), m_source));

    const QString illegalMetrics =
        LoadPrefix + QStringLiteral("Invalid metrics file [%1]: its directory does not exist");
    // A metrics file in a directory that does not exist.
    const QString metricsIn = missing + QStringLiteral("/quillpost.prom");
    row("metricsFile in a missing directory", {{QStringLiteral("metricsFile"), metricsIn}}, {},
        illegalMetrics.arg(metricsIn));
    // An empty path is refused as having no existing directory.
    row("metricsFile empty", {{QStringLiteral("metricsFile"), QString()}}, {}, illegalMetrics.arg(QString()));
    // A relative path is refused before its directory is looked for.
    row("metricsFile relative", {{QStringLiteral("metricsFile"), QStringLiteral("metrics/quillpost.prom")}}, {},
        LoadPrefix + QStringLiteral("Invalid metrics file [metrics/quillpost.prom]: the path must be absolute"));
    const QString illegalValue = LoadPrefix + QStringLiteral("Invalid JSON property value [%1=%2]");
    // A number for the metrics path is refused as a value of the wrong type.
    row("metricsFile a number", {{QStringLiteral("metricsFile"), 5}}, {},
        illegalValue.arg(QStringLiteral("metricsFile"), QStringLiteral("5")));
    // A blank name is refused, and its value is shown as JSON text in quotes.
    row("serviceName blank", {{QStringLiteral("serviceName"), QStringLiteral(" ")}}, {},
        illegalValue.arg(QStringLiteral("serviceName"), QStringLiteral("\" \"")));
    // An embedded quote is shown escaped, as JSON writes it.
    row("serviceName with a quote", {{QStringLiteral("serviceName"), QStringLiteral("a\"b")}}, {},
        illegalValue.arg(QStringLiteral("serviceName"), QStringLiteral("\"a\\\"b\"")));

    // A bare host name is what strict servers refuse in EHLO.
    row("smtpEhloName a bare host name", {{QStringLiteral("smtpEhloName"), QStringLiteral("vm")}}, {},
        LoadPrefix
            + QStringLiteral("Invalid EHLO name [vm]: expected a fully qualified domain name or an "
                             "address literal"));
    // Control characters appear in the message as \x plus two hex digits, never raw, so the text
    // stays on one line.
    row("smtpEhloName with a line break", {{QStringLiteral("smtpEhloName"), QStringLiteral("a.example.org\r\nQUIT")}},
        {},
        LoadPrefix
            + QStringLiteral("Invalid EHLO name [a.example.org\\x0d\\x0aQUIT]: expected a fully qualified domain name "
                             "or an address literal"));
    // A line break in an address would put a command of its own into the
    // SMTP dialogue: the configuration is refused, the break shown escaped.
    row("resentTo with a line break",
        {{QStringLiteral("resentTo"), QStringLiteral("a@example.org>\r\nNOOP\r\n<e@example.com>")}}, {},
        LoadPrefix
            + QStringLiteral(
                "Key resentTo: Invalid email address [a@example.org>\\x0d\\x0aNOOP\\x0d\\x0a<e@example.com>]"));
    // A tab in a display name is refused like a line break and shown the same way.
    row("resentFrom with a tab in its name",
        {{QStringLiteral("resentFrom"), QStringLiteral("Jo\tDoe <jo@example.org>")}}, {},
        LoadPrefix + QStringLiteral("Key resentFrom: Invalid email address [Jo\\x09Doe <jo@example.org>]"));

    // The CA directory must exist and be a directory; an existing file is refused.
    row("CACertsDir missing", {{QStringLiteral("CACertsDir"), missing}}, {},
        LoadPrefix + QStringLiteral("Invalid CA certificate file directory [%1]").arg(missing));
    row("CACertsDir a file", {{QStringLiteral("CACertsDir"), m_caFile}}, {},
        LoadPrefix + QStringLiteral("Invalid CA certificate file directory [%1]").arg(m_caFile));
    // The CA file must exist and be a file; an existing directory is refused.
    row("CACertFile missing", {{QStringLiteral("CACertFile"), missing}}, {},
        LoadPrefix + QStringLiteral("Invalid CA certificate file [%1]").arg(missing));
    row("CACertFile a directory", {{QStringLiteral("CACertFile"), m_caDir}}, {},
        LoadPrefix + QStringLiteral("Invalid CA certificate file [%1]").arg(m_caDir));
}

void TestResentConfig::loadFailures()
{
    // Every row goes through the shared body, in the English set in initTestCase.
    checkFailureRow();
}

void TestResentConfig::frenchLoadFailures_data()
{
    // The same column layout as the English table, so the shared body reads it.
    addFailureColumns();
    const QString missing = path(QStringLiteral("missing"));
    // The method prefixes stay in English; only the text after the arrow is translated.
    QTest::newRow("empty path") << QVariant(QString()) << QJsonObject() << QStringList()
                                << LoadPrefix + QStringLiteral("Il n'y a pas eu de fichier de configuration défini");
    QTest::newRow("no such file") << QVariant(missing) << QJsonObject() << QStringList()
                                  << LoadPrefix + QStringLiteral("Le fichier [%1] ne peut pas être lu").arg(missing);
    QTest::newRow("source absent") << QVariant() << QJsonObject() << QStringList{QStringLiteral("source")}
                                   << LoadPrefix + QStringLiteral("Propriété JSON [source] non définie");
    QTest::newRow("neither sender nor author")
        << QVariant() << QJsonObject() << QStringList{QStringLiteral("smtpSender"), QStringLiteral("resentFrom")}
        << LoadPrefix
            + QStringLiteral("Il n'y a aucune adresse courriel d'émetteur ni aucun adresse courriel de rédacteur");
    // The setter's prefix and its parameter name timeMn are kept, as in English.
    QTest::newRow("waitingTime 61")
        << QVariant() << QJsonObject{{QStringLiteral("waitingTime"), 61}} << QStringList()
        << (WaitPrefix + QStringLiteral("Valeur du paramètre [timeMn=61] invalide, condition imposée : > 0 && < 61"));
    QTest::newRow("smtpPort 0")
        << QVariant() << QJsonObject{{QStringLiteral("smtpPort"), 0}} << QStringList()
        << (LoadPrefix
            + QStringLiteral("Valeur du paramètre [smtpPort=0] invalide, condition imposée : > 0 && < 65536"));
    // The empty value after '=' stays, as in the English text.
    QTest::newRow("smtpAuthentication a number")
        << QVariant() << QJsonObject{{QStringLiteral("smtpAuthentication"), 3}} << QStringList()
        << LoadPrefix + QStringLiteral("Valeur de la propriété JSON [smtpAuthentication=] invalide");
    QTest::newRow("password lower-case e")
        << QVariant() << QJsonObject{{QStringLiteral("smtpPassword"), QStringLiteral("esecret-word")}} << QStringList()
        << PasswordPrefix + QStringLiteral("Format du mot de passe invalide");
    QTest::newRow("CACertFile missing") << QVariant() << QJsonObject{{QStringLiteral("CACertFile"), missing}}
                                        << QStringList()
                                        << (LoadPrefix
                                            + QStringLiteral("Fichier du certificat CA [%1] invalide").arg(missing));
}

void TestResentConfig::frenchLoadFailures()
{
    // Held as a local for this case only; the cases that follow still expect English texts.
    const LanguageScope french(QStringLiteral("fr_FR"));
    checkFailureRow();
}

void TestResentConfig::parsingFailures_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");

    // The same file name for every row: each row overwrites it before loading.
    const QString file = path(QStringLiteral("parsing.json"));
    const QString parsing = LoadPrefix + QStringLiteral("Parsing error from JSON file [%1]: %2 at offset %3");
    // An empty file fails at offset 0.
    QTest::newRow("empty file") << QByteArray() << parsing.arg(file, QStringLiteral("illegal value"), "0");
    // The text is 18 characters long, and the reported offset, 18, is its end.
    QTest::newRow("truncated object") << QByteArray(R"({"source": "/tmp",)")
                                      << parsing.arg(file, QStringLiteral("unterminated object"), "18");
    QTest::newRow("truncated string") << QByteArray(R"({"source": "/tm)")
                                      << parsing.arg(file, QStringLiteral("unterminated string"), "16");
    QTest::newRow("number root") << QByteArray("42") << parsing.arg(file, QStringLiteral("illegal value"), "1");
    const QString notAnObject =
        LoadPrefix + QStringLiteral("The configuration JSON stream is not in the expected format");
    // An array parses but is not an object, so a different message is given, with no offset.
    QTest::newRow("array root") << QByteArray("[1, 2]") << notAnObject;
}

void TestResentConfig::parsingFailures()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    // Written raw, not through the base object, so the content can be broken JSON.
    const QString file = writeRaw(content, QStringLiteral("parsing.json"));
    QCOMPARE(failureOf([&] { ResentConfig::load(file); }), expected);
}

void TestResentConfig::permissionFailures_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("expected");

    // The expected text gets the row's own directory and target. For example, tag "unreadable CA
    // file" with target ca/ca.pem fills in the path perm-unreadable-CA-file/ca/ca.pem under m_dir.
    const auto newRow = [&](const char* tag, const char* target, int mode, const char* action, const QString& text) {
        QTest::newRow(tag) << QString::fromLatin1(target) << mode << QString::fromLatin1(action)
                           << text.arg(rowDir(QLatin1String(tag)) + QLatin1Char('/') + QLatin1String(target));
    };
    // Mode 0: no one may read the configuration file.
    newRow("unreadable configuration file", "config.json", 0, "load", LoadPrefix + "Cannot read file [%1]");
    // 0555 leaves the source readable and enterable but not writable, and the load still refuses
    // it.
    newRow("read-only source directory", "source", 0555, "load",
           LoadPrefix + "File [%1] is not an accessible directory");
    // 0333 lets the source be written and entered but not listed.
    newRow("unreadable source directory", "source", 0333, "load",
           LoadPrefix + "File [%1] is not an accessible directory");
    // A CA directory that cannot be listed is refused at load.
    newRow("unreadable CA directory", "ca", 0333, "load", LoadPrefix + "Invalid CA certificate file directory [%1]");
    newRow("unreadable CA file", "ca/ca.pem", 0, "load", LoadPrefix + "Invalid CA certificate file [%1]");
    // The setters check access to their argument as well, with a message naming the argument in
    // both places.
    newRow("setDirOfCACerts on an unreadable directory", "ca", 0333, "setDir",
           QStringLiteral("void ResentConfig::setDirOfCACerts(const QString&=%1) -> Directory [%1] is not accessible"));
    newRow("setFileOfCACert on an unreadable file", "ca/ca.pem", 0, "setFile",
           QStringLiteral("void ResentConfig::setFileOfCACert(const QString&=%1) -> File [%1] is not accessible"));
}

void TestResentConfig::permissionFailures()
{
    QFETCH(QString, target);
    QFETCH(int, mode);
    QFETCH(QString, action);
    QFETCH(QString, expected);

    // The current tag gives the same directory that newRow put into the expected text.
    const QString dir = rowDir(QLatin1String(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(dir + QStringLiteral("/source")));
    QVERIFY(QDir().mkpath(dir + QStringLiteral("/ca")));
    // The row directory is readable by everyone, so only the target's mode decides the result.
    QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
    // Writable by "nobody" as well, for the rows that run as that user.
    QVERIFY(::chmod(QFile::encodeName(dir + QStringLiteral("/source")).constData(), 0777) == 0);
    // The base with its paths moved into the row's directory.
    QJsonObject root = baseConfig();
    root.insert(QStringLiteral("source"), dir + QStringLiteral("/source"));
    root.insert(QStringLiteral("CACertsDir"), dir + QStringLiteral("/ca"));
    root.insert(QStringLiteral("CACertFile"), dir + QStringLiteral("/ca/ca.pem"));
    // writeRaw takes a name relative to m_dir, so the row directory's own name is used as the
    // first part.
    const QString perm = QFileInfo(dir).fileName();
    // The CA file is written before the mode change, while it can still be written.
    writeRaw("certificate\n", perm + QStringLiteral("/ca/ca.pem"));
    const QString file = writeRaw(QJsonDocument(root).toJson(), perm + QStringLiteral("/config.json"));

    // Every mode gives owner, group and others the same bits, so the root
    // group that the switch to nobody keeps grants nothing more.
    const QByteArray targetPath = QFile::encodeName(dir + QLatin1Char('/') + target);
    // The earlier mode, kept so it can be put back.
    struct stat before;
    QVERIFY(::stat(targetPath.constData(), &before) == 0);
    QVERIFY(::chmod(targetPath.constData(), mode_t(mode)) == 0);
    // Restores the mode bits at scope exit, including after a failed check or a skip.
    const auto restore = qScopeGuard([&] { ::chmod(targetPath.constData(), before.st_mode & 07777); });

    QString message;
    {
        // Dropped only for this inner block: the ids return to root before the comparison and
        // before the scope guard runs.
        const Unprivileged unprivileged;
        if (unprivileged.failed())
            QSKIP("Running as root without the right to switch to the user nobody: root passes every permission "
                  "check, so this case cannot be shown");
        // A default-built object for the setter rows; the load rows ignore it.
        ResentConfig config;
        // The action column chooses between a load of the whole file and a call to one of the two
        // CA setters.
        if (action == QLatin1String("load"))
            message = failureOf([&] { ResentConfig::load(file); });
        else if (action == QLatin1String("setDir"))
            message = failureOf([&] { config.setDirOfCACerts(QFile::decodeName(targetPath)); });
        else
            message = failureOf([&] { config.setFileOfCACert(QFile::decodeName(targetPath)); });
    }
    // Compared after returning to root, so a failed comparison leaves the process as it started.
    QCOMPARE(message, expected);
}

void TestResentConfig::unopenableFile()
{
    // Only root has a real id that passes the readability check while the effective id is refused.
    if (geteuid() != 0)
        QSKIP("Only root can let a file pass the readability check and then fail to open");
    const QString file = writeConfig({}, {}, QStringLiteral("unopenable.json"));
    // Readable and writable by its owner only, root: the effective user nobody cannot open it.
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));

    QString message;
    {
        // With the real id kept as root, the readability check passes and the open then fails.
        const Unprivileged unprivileged(true);
        if (unprivileged.failed())
            QSKIP("Running as root without the right to switch the effective user to nobody");
        message = failureOf([&] { ResentConfig::load(file); });
    }
    // The message adds the system's own error text after the path.
    QCOMPARE(message, LoadPrefix + QStringLiteral("File [%1] is not accessible: Permission denied").arg(file));
}

void TestResentConfig::keyValues_data()
{
    // The base file has waitingTime 7, oneShot, recursive and delete true,
    // port 2525, start_tls, login, stall 90 and verbose "commands".
    QTest::addColumn<QString>("key");
    // A JSON value to write for the key, or Undefined to remove the key.
    QTest::addColumn<QJsonValue>("value");
    // The getter's result, read back as an int.
    QTest::addColumn<int>("expected");

    // Marks a row that removes the key instead of writing a value.
    const QJsonValue absent(QJsonValue::Undefined);
    const QJsonValue null(QJsonValue::Null);
    const auto row = [](const char* tag, const char* key, const QJsonValue& value, int expected) {
        QTest::newRow(tag) << QString::fromLatin1(key) << value << expected;
    };
    // An absent waitingTime gives 5, and a string counts as absent.
    row("waitingTime absent", "waitingTime", absent, 5);
    row("waitingTime a string", "waitingTime", QStringLiteral("10"), 5);
    row("waitingTime 1", "waitingTime", 1, 1);
    row("waitingTime 60", "waitingTime", 60, 60);
    // 12.0 is a whole number, so it is taken as 12.
    row("waitingTime 12.0", "waitingTime", 12.0, 12);
    // The flags accept only JSON true; a string or the number 1 gives false.
    row("oneShot absent", "oneShot", absent, false);
    row("oneShot a string", "oneShot", QStringLiteral("true"), false);
    row("oneShot 1", "oneShot", 1, false);
    row("recursive absent", "recursive", absent, false);
    row("recursive a string", "recursive", QStringLiteral("yes"), false);
    row("delete absent", "delete", absent, false);
    row("delete null", "delete", null, false);
    row("smtpPort 25", "smtpPort", 25, 25);
    row("smtpPort 65535", "smtpPort", 65535, 65535);
    row("smtpPort 1", "smtpPort", 1, 1);
    // minFileAge defaults to 0, and a string counts as absent.
    row("minFileAge absent", "minFileAge", absent, 0);
    row("minFileAge a string", "minFileAge", QStringLiteral("5"), 0);
    row("minFileAge 3600", "minFileAge", 3600, 3600);
    // An absent or null smtpSessions gives one session.
    row("smtpSessions absent", "smtpSessions", absent, 1);
    row("smtpSessions null", "smtpSessions", null, 1);
    row("smtpSessions 16", "smtpSessions", 16, 16);
    // 0 is the default when the key is absent or null, although writing 0 is refused.
    row("maxMessagesPerMinute absent: no limit", "maxMessagesPerMinute", absent, 0);
    row("maxMessagesPerMinute null: no limit", "maxMessagesPerMinute", null, 0);
    row("maxMessagesPerMinute 30", "maxMessagesPerMinute", 30, 30);
    row("maxRetryHours absent: for ever", "maxRetryHours", absent, 0);
    row("maxRetryHours 1", "maxRetryHours", 1, 1);
    row("maxRetryHours 120.0", "maxRetryHours", 120.0, 120);
    // immediatePickup is true only for the JSON value true.
    row("immediatePickup absent", "immediatePickup", absent, false);
    row("immediatePickup a string", "immediatePickup", QStringLiteral("true"), false);
    row("immediatePickup true", "immediatePickup", true, true);
    // An absent stall timeout gives 300 seconds, and a string counts as absent.
    row("smtpStallTimeout absent", "smtpStallTimeout", absent, 300);
    row("smtpStallTimeout a string", "smtpStallTimeout", QStringLiteral("30"), 300);
    row("smtpStallTimeout 1", "smtpStallTimeout", 1, 1);
    row("smtpStallTimeout 3600", "smtpStallTimeout", 3600, 3600);

    // Transport names match in any case. An unknown name, an empty one or one with a leading blank
    // gives clear.
    row("transport START_TLS", "smtpTransport", QStringLiteral("START_TLS"), EmailTransport::start_tls);
    row("transport Submission", "smtpTransport", QStringLiteral("Submission"), EmailTransport::submission);
    row("transport ssl", "smtpTransport", QStringLiteral("ssl"), EmailTransport::clear);
    row("transport empty", "smtpTransport", QString(), EmailTransport::clear);
    row("transport blank-padded", "smtpTransport", QStringLiteral(" start_tls"), EmailTransport::clear);

    // A known name in any case gives its mode. "CRAM-MD5" with its hyphen, an unknown word and the
    // empty string give plain, while null or an absent key give none.
    row("auth CRAM-MD5 with hyphen", "smtpAuthentication", QStringLiteral("CRAM-MD5"), EmailAuthMode::plain);
    row("auth CramMD5", "smtpAuthentication", QStringLiteral("CramMD5"), EmailAuthMode::cram_md5);
    row("auth DIGESTMD5", "smtpAuthentication", QStringLiteral("DIGESTMD5"), EmailAuthMode::digest_md5);
    row("auth GssApi", "smtpAuthentication", QStringLiteral("GssApi"), EmailAuthMode::gss_api);
    row("auth LOGIN", "smtpAuthentication", QStringLiteral("LOGIN"), EmailAuthMode::login);
    row("auth md5", "smtpAuthentication", QStringLiteral("md5"), EmailAuthMode::md5);
    row("auth plain", "smtpAuthentication", QStringLiteral("plain"), EmailAuthMode::plain);
    row("auth unknown word", "smtpAuthentication", QStringLiteral("ntlm"), EmailAuthMode::plain);
    row("auth empty", "smtpAuthentication", QString(), EmailAuthMode::plain);
    row("auth null", "smtpAuthentication", null, EmailAuthMode::none);
    row("auth absent", "smtpAuthentication", absent, EmailAuthMode::none);

    // Blanks and tabs around the word are ignored, and case does not matter.
    row("verbose ALL between blanks", "verbose", QStringLiteral(" ALL "), FullVerbose);
    row("verbose Commands with tabs", "verbose", QStringLiteral("\tCommands\t"), DialogOnly);
    row("verbose none", "verbose", QStringLiteral("none"), VerboseNone);
    // A non-string verbose value gives VerboseNone; no error is raised.
    row("verbose true", "verbose", true, VerboseNone);
    row("verbose a number", "verbose", 2, VerboseNone);
    // As for every optional key, whatever a configuration loaded before held.
    row("verbose null", "verbose", null, VerboseNone);
    // Removing the key gives the same result as null.
    row("verbose absent", "verbose", absent, VerboseNone);
}

void TestResentConfig::keyValues()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(int, expected);

    // An Undefined value removes the key; any other value, null included, is written as it is.
    const QString file = value.isUndefined() ? writeConfig({}, {key}) : writeConfig({{key, value}});
    // Each row loads its own file; a load error would end the case with the thrown message.
    const std::unique_ptr<ResentConfig> loaded = ResentConfig::load(file);
    const ResentConfig* config = loaded.get();
    // Maps each key to its getter as an int, so one comparison covers counts, flags and enums. The
    // raw config pointer stays valid while loaded lives.
    const QHash<QString, std::function<int()>> readBack{
        {QStringLiteral("waitingTime"), [config] { return config->timeBeforeNewLoop(); }},
        {QStringLiteral("oneShot"), [config] { return int(config->isOneShot()); }},
        {QStringLiteral("recursive"), [config] { return int(config->isRecursive()); }},
        {QStringLiteral("delete"), [config] { return int(config->deletAfterSending()); }},
        {QStringLiteral("minFileAge"), [config] { return config->minFileAge(); }},
        {QStringLiteral("immediatePickup"), [config] { return int(config->isImmediatePickup()); }},
        {QStringLiteral("smtpSessions"), [config] { return config->smtpSessions(); }},
        {QStringLiteral("maxMessagesPerMinute"), [config] { return config->maxMessagesPerMinute(); }},
        {QStringLiteral("maxRetryHours"), [config] { return config->maxRetryHours(); }},
        {QStringLiteral("smtpPort"), [config] { return int(config->smtpPort()); }},
        {QStringLiteral("smtpStallTimeout"), [config] { return config->smtpStallTimeout(); }},
        {QStringLiteral("smtpTransport"), [config] { return int(config->smtpTransport()); }},
        {QStringLiteral("smtpAuthentication"), [config] { return int(config->smtpAuthentication()); }},
        {QStringLiteral("verbose"), [config] { return int(config->verboseMode()); }},
    };
    // A key missing from the map would make value() return an empty std::function, and calling it
    // would throw.
    QVERIFY(readBack.contains(key));
    QCOMPARE(readBack.value(key)(), expected);
}

void TestResentConfig::ignoredOptionalTexts()
{
    // A value that is not a string counts as an absent key.
    const QString mistyped = writeConfig({{QStringLiteral("smtpUser"), 12},
                                          {QStringLiteral("smtpPassword"), false},
                                          {QStringLiteral("CACertsDir"), 1},
                                          {QStringLiteral("CACertFile"), QJsonValue::Null}});
    // The mistyped values do not make the load fail.
    const std::unique_ptr<ResentConfig> config = ResentConfig::load(mistyped);
    QVERIFY(!config->smtpUser());
    QVERIFY(!config->smtpPassword());
    QVERIFY(!config->dirOfCACerts());
    QVERIFY(!config->fileOfCACert());

    // An empty user string is kept as an empty value, unlike a mistyped one, so presence and
    // emptiness stay distinct. The password is removed here.
    const QString emptyUser = writeConfig({{QStringLiteral("smtpUser"), QString()}}, {QStringLiteral("smtpPassword")});
    const std::unique_ptr<ResentConfig> withEmptyUser = ResentConfig::load(emptyUser);
    QVERIFY(withEmptyUser->smtpUser());
    QVERIFY(withEmptyUser->smtpUser()->isEmpty());
    // No password key at all gives a null password.
    QVERIFY(!withEmptyUser->smtpPassword());
}

void TestResentConfig::failedDirectory()
{
    std::unique_ptr<ResentConfig> config = loadBase();
    // The base has no failedDir, so refused messages stay where they are.
    QVERIFY(!config->refusedDir());
    // Outside the source, or in a hidden directory of it, which is never scanned.
    for (const QString& dir : {path(QStringLiteral("failed")), path(QStringLiteral("source/.refused"))}) {
        // Rewrites base.json for each directory in turn.
        writeConfig({{QStringLiteral("failedDir"), dir}}, {}, QStringLiteral("base.json"));
        // reloaded() reads the same file again and returns a new object; the assignment drops the
        // previous one.
        config = config->reloaded();
        QVERIFY(config->refusedDir());
        QCOMPARE(*config->refusedDir(), dir);
    }
    // A reload without the key: refused messages stay again.
    writeConfig({}, {}, QStringLiteral("base.json"));
    // The reload is read straight away; config keeps the last directory set.
    QVERIFY(!config->reloaded()->refusedDir());
}

void TestResentConfig::metricsFile()
{
    std::unique_ptr<ResentConfig> config = loadBase();
    // The base names no metrics file.
    QVERIFY(!config->metricsFile());
    // The file need not exist yet: the first cycle writes it.
    const QString file = path(QStringLiteral("quillpost.prom"));
    // The file is written only into the configuration; nothing creates it here.
    writeConfig({{QStringLiteral("metricsFile"), file}}, {}, QStringLiteral("base.json"));
    config = config->reloaded();
    QVERIFY(config->metricsFile());
    QCOMPARE(*config->metricsFile(), file);
    writeConfig({}, {}, QStringLiteral("base.json"));
    // Removing the key gives no metrics file again on the next reload.
    QVERIFY(!config->reloaded()->metricsFile());
    // The service's name in its metrics: the configuration file's, unless set.
    QCOMPARE(config->serviceName(), QStringLiteral("base"));
    // A set serviceName replaces the default, which comes from base.json.
    writeConfig({{QStringLiteral("serviceName"), QStringLiteral("relay-b")}}, {}, QStringLiteral("base.json"));
    QCOMPARE(config->reloaded()->serviceName(), QStringLiteral("relay-b"));
}

void TestResentConfig::passwordForms_data()
{
    QTest::addColumn<QString>("prefixed");
    QTest::addColumn<QString>("clear");

    // Filled by InternalKeys at run time, so the row holds whatever encrypt gives, with E put in
    // front.
    QString enciphered;
    InternalKeys keys;
    keys.encrypt(QStringLiteral("s3cret pass"), enciphered);
    QTest::newRow("enciphered") << QLatin1Char('E') + enciphered << "s3cret pass";
    // B followed by the Base64 of the UTF-8 bytes; the non-ASCII letter checks that the decoded
    // bytes are read as UTF-8.
    QTest::newRow("base64") << QLatin1Char('B') + QString::fromLatin1(QStringLiteral("pässword").toUtf8().toBase64())
                            << "pässword";
    // C followed by the text as it is.
    QTest::newRow("clear") << "Cclear text"
                           << "clear text";
    // C alone is a valid empty clear password, while an empty value is refused, as loadFailures
    // shows.
    QTest::newRow("clear and empty") << "C"
                                     << "";
}

void TestResentConfig::passwordForms()
{
    QFETCH(QString, prefixed);
    QFETCH(QString, clear);
    // The other base keys stay valid, so only the password form is under test.
    const std::unique_ptr<ResentConfig> config =
        ResentConfig::load(writeConfig({{QStringLiteral("smtpPassword"), prefixed}}));
    QVERIFY(config->smtpPassword());
    // The getter returns the clear text in every form.
    QCOMPARE(*config->smtpPassword(), clear);
}

void TestResentConfig::addressLists_data()
{
    // The address list text as it would appear in a file.
    QTest::addColumn<QString>("text");
    // The expected rendered addresses; empty when the text gives none or is refused.
    QTest::addColumn<QStringList>("addresses");
    // The refusal after "The address ", empty when the list is taken.
    QTest::addColumn<QString>("error");

    const QString notAnAddress = QStringLiteral("cannot be used: it is not an address of the form "
                                                "local-part@domain.tld");
    QTest::newRow("comma and blank") << "a@example.com, b@example.org"
                                     << QStringList{QStringLiteral("<a@example.com>"),
                                                    QStringLiteral("<b@example.org>")}
                                     << QString();
    // A blank before the comma is ignored as well.
    QTest::newRow("blank before comma") << "a@example.com , b@example.org"
                                        << QStringList{QStringLiteral("<a@example.com>"),
                                                       QStringLiteral("<b@example.org>")}
                                        << QString();
    // A comma inside a quoted display name does not split the list.
    QTest::newRow("quoted name with a comma")
        << "\"Doe, John\" <john@example.com>" << QStringList{QStringLiteral("\"Doe, John\" <john@example.com>")}
        << QString();
    // A name in a comment after the address becomes its display name, comma included.
    QTest::newRow("name in a comment, with a comma")
        << "john@example.com (Doe, John)" << QStringList{QStringLiteral("\"Doe, John\" <john@example.com>")}
        << QString();
    // Unquoted names, quoted names and a name with no brackets around the address all render in
    // the same quoted and bracketed form.
    QTest::newRow("display names")
        << "Jean Dupont <jean@example.fr>,\"Marie Curie\" marie@example.fr, Ann ann@example.fr"
        << QStringList{QStringLiteral("\"Jean Dupont\" <jean@example.fr>"),
                       QStringLiteral("\"Marie Curie\" <marie@example.fr>"), QStringLiteral("\"Ann\" <ann@example.fr>")}
        << QString();
    // Empty parts between commas are skipped.
    QTest::newRow("empty parts") << ",,a@example.com,," << QStringList{QStringLiteral("<a@example.com>")} << QString();
    // A semicolon separates addresses just as a comma does.
    QTest::newRow("semicolon separates") << "a@example.com; b@example.org"
                                         << QStringList{QStringLiteral("<a@example.com>"),
                                                        QStringLiteral("<b@example.org>")}
                                         << QString();
    // The domain is turned into its IDNA A-label, while the display name keeps its letters as
    // written.
    QTest::newRow("domain as its A-label")
        << "J\u00fcrgen <juergen@B\u00fccher.example>"
        << QStringList{QStringLiteral("\"J\u00fcrgen\" <juergen@xn--bcher-kva.example>")} << QString();
    // A local part that is not ASCII is kept as written.
    QTest::newRow("local part not ASCII kept")
        << "jos\u00e9@example.org" << QStringList{QStringLiteral("<jos\u00e9@example.org>")} << QString();
    // An empty text gives no list at all.
    QTest::newRow("empty") << "" << QStringList() << QString();
    // Every address used, or the list refused naming the first that cannot.
    QTest::newRow("no top-level domain") << "x@localhost, b@example.org" << QStringList()
                                         << "[x@localhost] " + notAnAddress;
    QTest::newRow("no at sign") << "b@example.org, nobody" << QStringList() << "[nobody] " + notAnAddress;
    QTest::newRow("words for the at sign")
        << "b@example.org, bob at example.org" << QStringList() << "[bob at example.org] " + notAnAddress;
    // Text left after a valid address makes the whole part unusable.
    QTest::newRow("text after the address")
        << "a@example.org junk" << QStringList() << "[a@example.org junk] " + notAnAddress;
    // The named text stops at the first member: a group is refused as soon as it is met.
    QTest::newRow("group") << "Team: a@example.org, b@example.org;" << QStringList()
                           << "[Team: a@example.org] cannot be used: a group, whose members a message would not show; "
                              "list the addresses themselves";
    QTest::newRow("empty group") << "undisclosed-recipients:;" << QStringList()
                                 << "[undisclosed-recipients:] cannot be used: a group, whose members a message would "
                                    "not show; list the addresses themselves";
    // A quoted local part is refused even though it has a domain.
    QTest::newRow("quoted local part") << "\"john doe\"@example.org" << QStringList()
                                       << "[\"john doe\"@example.org] cannot be used: a quoted local part is not "
                                          "supported";
    // The message shows the display name unquoted and unescaped.
    QTest::newRow("quote in the name") << "\"John \\\"JD\\\" Doe\" <jd@example.org>" << QStringList()
                                       << "[John \"JD\" Doe <jd@example.org>] cannot be used: a display name holding "
                                          "a double quote or a backslash is not supported";
}

void TestResentConfig::addressLists()
{
    QFETCH(QString, text);
    QFETCH(QStringList, addresses);
    QFETCH(QString, error);

    // A row with an error goes through both the parser and the file; the file's message adds the
    // key name.
    if (!error.isEmpty()) {
        // Should the parser return instead of throwing, the returned list is deleted.
        QCOMPARE(failureOf([&] { delete ResentConfig::stringToFullEmailAddesses(text); }),
                 QStringLiteral("The address ") + error);
        // Through the file: the configuration is refused, naming the key.
        const QString file = writeConfig({{QStringLiteral("resentCc"), text}});
        QCOMPARE(failureOf([&] { ResentConfig::load(file); }),
                 LoadPrefix + QStringLiteral("Key resentCc: The address ") + error);
        return;
    }
    // The caller owns both the list and its addresses: unique_ptr frees the list and the guard
    // frees the addresses.
    const std::unique_ptr<QList<FullEmailAddress*>> list(ResentConfig::stringToFullEmailAddesses(text));
    const auto release = qScopeGuard([&] {
        if (list)
            qDeleteAll(*list);
    });
    // An empty text gives a null list, not an empty one.
    QCOMPARE(list == nullptr, addresses.isEmpty());
    QCOMPARE(rendered(list.get()), addresses);
    if (list) {
        // Parsed addresses have no QObject parent, so the caller must delete them.
        for (const FullEmailAddress* address : *list)
            QVERIFY(!address->parent());
    }

    // Through the file, for a role: without an address, the role is absent.
    const std::unique_ptr<ResentConfig> config = ResentConfig::load(writeConfig({{QStringLiteral("resentCc"), text}}));
    // The role appears in the map only when the text gives at least one address.
    QCOMPARE(config->addressing().contains(EmailRecipient::cc), !addresses.isEmpty());
    QCOMPARE(rendered(config->addressing().value(EmailRecipient::cc)), addresses);
}

namespace {

// The keys of an OAuth login through an endpoint, in place of the base's
// password login.
QJsonObject oauthBase()
{
    // xoauth2 with an endpoint and a client id. The base keeps its password, so the success cases
    // remove smtpPassword, which would otherwise be refused as unused.
    return QJsonObject{{QStringLiteral("smtpAuthentication"), QStringLiteral("xoauth2")},
                       {QStringLiteral("oauthTokenUrl"), QStringLiteral("https://login.example.org/tenant/token")},
                       {QStringLiteral("oauthClientId"), QStringLiteral("client-id")}};
}

// object is taken by value, so the caller's copy stays as it was; keys in more replace those
// already present.
QJsonObject with(QJsonObject object, const QJsonObject& more)
{
    for (auto it = more.begin(); it != more.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

} // namespace

void TestResentConfig::oauthLoadFailures_data()
{
    addFailureColumns();
    const QVariant base;
    // Most rows remove the base password so that the key under test is the first thing refused.
    const QStringList noPassword{QStringLiteral("smtpPassword")};
    const QString command = QStringLiteral("oauthTokenCommand");
    // The program, then its arguments, as an array of texts.
    const QJsonArray helper{QStringLiteral("/usr/bin/token-helper"), QStringLiteral("--account"),
                            QStringLiteral("archive")};
    // The wording when a key has the right type but a value refused for OAuth; the reason follows
    // the colon.
    const QString invalid = LoadPrefix + QStringLiteral("Invalid value of JSON property [%1]: %2");
    // The wording when a key has no use in this configuration; the second name is what makes it
    // unused.
    const QString unused = LoadPrefix + QStringLiteral("JSON property [%1] has no use with [%2]: remove it");
    // The wording when a key is required by another key or mechanism.
    const QString required = LoadPrefix + QStringLiteral("JSON property [%1] is required with [%2]");
    const QString notArray =
        QStringLiteral("a non-empty JSON array of texts is expected: the program, then its arguments");
    const auto row = [&](const char* tag, const QJsonObject& changes, const QStringList& removed,
                         const QString& expected) { QTest::newRow(tag) << base << changes << removed << expected; };

    // OAuth keys beside the base's password login are refused as unused, naming the mode.
    row("endpoint with a password login", {{QStringLiteral("oauthTokenUrl"), QStringLiteral("https://a.example/t")}},
        {}, unused.arg(QStringLiteral("oauthTokenUrl"), QStringLiteral("smtpAuthentication=login")));
    row("command with a password login", {{command, helper}}, {},
        unused.arg(command, QStringLiteral("smtpAuthentication=login")));
    row("client id with a password login", {{QStringLiteral("oauthClientId"), QStringLiteral("id")}}, {},
        unused.arg(QStringLiteral("oauthClientId"), QStringLiteral("smtpAuthentication=login")));
    // The mode is written in upper case in the file and shown in lower case in the message.
    row("xoauth2 without a token source", {{QStringLiteral("smtpAuthentication"), QStringLiteral("XOAUTH2")}},
        noPassword,
        LoadPrefix
            + QStringLiteral(
                "[smtpAuthentication=xoauth2] needs JSON property [oauthTokenUrl] or [oauthTokenCommand]"));
    // An endpoint and a command together are refused; only one token source is allowed.
    row("endpoint and command", with(oauthBase(), {{command, helper}}), noPassword,
        LoadPrefix
            + QStringLiteral("JSON properties [oauthTokenUrl] and [oauthTokenCommand] exclude each other: keep one"));
    // The bearer mechanism without an account name is refused.
    row("no account name", with(oauthBase(), {{QStringLiteral("smtpAuthentication"), QStringLiteral("oauthbearer")}}),
        {QStringLiteral("smtpPassword"), QStringLiteral("smtpUser")},
        required.arg(QStringLiteral("smtpUser"), QStringLiteral("smtpAuthentication=oauthbearer")));
    // An empty account name counts as no account name.
    row("empty account name", with(oauthBase(), {{QStringLiteral("smtpUser"), QString()}}), noPassword,
        required.arg(QStringLiteral("smtpUser"), QStringLiteral("smtpAuthentication=xoauth2")));
    // The base password is kept here, and it is refused beside OAuth.
    row("a password beside OAuth", oauthBase(), {},
        unused.arg(QStringLiteral("smtpPassword"), QStringLiteral("smtpAuthentication=xoauth2")));
    // Plain HTTP to a host name is refused.
    row("plain HTTP to a host name",
        with(oauthBase(), {{QStringLiteral("oauthTokenUrl"), QStringLiteral("http://login.example.org/token")}}),
        noPassword,
        invalid.arg(QStringLiteral("oauthTokenUrl"),
                    QStringLiteral("OAuth token endpoint [http://login.example.org/token]: plain HTTP is allowed only "
                                   "for a loopback address (127.0.0.1, ::1, localhost); use https")));
    // Text without a scheme is not taken as a URL.
    row("not a URL", with(oauthBase(), {{QStringLiteral("oauthTokenUrl"), QStringLiteral("login.example.org")}}),
        noPassword,
        invalid.arg(QStringLiteral("oauthTokenUrl"),
                    QStringLiteral("OAuth token endpoint [login.example.org]: not an http or https URL with a host")));
    // A number for the URL is refused with nothing after '='.
    row("a URL a number", with(oauthBase(), {{QStringLiteral("oauthTokenUrl"), 443}}), noPassword,
        LoadPrefix + QStringLiteral("Invalid JSON property value [oauthTokenUrl=]"));
    QJsonObject withoutClient = oauthBase();
    withoutClient.remove(QStringLiteral("oauthClientId"));
    // An endpoint needs a client id; the key that requires it is named.
    row("no client id", withoutClient, noPassword,
        required.arg(QStringLiteral("oauthClientId"), QStringLiteral("oauthTokenUrl")));
    // A client secret follows the password forms, so a value with no form letter is refused.
    row("client secret without form letter",
        with(oauthBase(), {{QStringLiteral("oauthClientSecret"), QStringLiteral("hunter2-word")}}), noPassword,
        invalid.arg(QStringLiteral("oauthClientSecret"), QStringLiteral("Invalid password format")));
    row("client secret a number", with(oauthBase(), {{QStringLiteral("oauthClientSecret"), 1234}}), noPassword,
        LoadPrefix + QStringLiteral("Invalid JSON property value [oauthClientSecret=]"));
    // An E value that does not decipher is refused, and the reason keeps the password wording.
    row("refresh token undecipherable",
        with(oauthBase(), {{QStringLiteral("oauthRefreshToken"), QStringLiteral("Ehunter2-word")}}), noPassword,
        invalid.arg(QStringLiteral("oauthRefreshToken"), QStringLiteral("The enciphered password is malformed")));
    // C alone, accepted as an empty SMTP password, is refused as an empty refresh token.
    row("refresh token empty", with(oauthBase(), {{QStringLiteral("oauthRefreshToken"), QStringLiteral("C")}}),
        noPassword, invalid.arg(QStringLiteral("oauthRefreshToken"), QStringLiteral("the value is empty")));
    row("CA file missing",
        with(oauthBase(), {{QStringLiteral("oauthCACertFile"), path(QStringLiteral("missing.pem"))}}), noPassword,
        invalid.arg(QStringLiteral("oauthCACertFile"),
                    QStringLiteral("File [%1] is not accessible").arg(path(QStringLiteral("missing.pem")))));
    // A command login with no endpoint keys, for the rows that add one key to it.
    const QJsonObject commandLogin{{QStringLiteral("smtpAuthentication"), QStringLiteral("oauthbearer")},
                                   {command, helper}};
    // A client id and a scope are refused as unused with a command.
    row("client id with a command", with(commandLogin, {{QStringLiteral("oauthClientId"), QStringLiteral("id")}}),
        noPassword, unused.arg(QStringLiteral("oauthClientId"), command));
    row("scope with a command", with(commandLogin, {{QStringLiteral("oauthScope"), QStringLiteral("mail")}}),
        noPassword, unused.arg(QStringLiteral("oauthScope"), command));
    // A single string is refused; the command must be an array of texts.
    row("command a text", with(commandLogin, {{command, QStringLiteral("/usr/bin/token-helper --account a")}}),
        noPassword, invalid.arg(command, notArray));
    // Empty arrays, non-text items and an empty program name are refused with the same reason.
    row("command empty", with(commandLogin, {{command, QJsonArray()}}), noPassword, invalid.arg(command, notArray));
    row("command with a number", with(commandLogin, {{command, QJsonArray{QStringLiteral("/bin/helper"), 3}}}),
        noPassword, invalid.arg(command, notArray));
    row("command without program", with(commandLogin, {{command, QJsonArray{QString(), QStringLiteral("-a")}}}),
        noPassword, invalid.arg(command, notArray));
}

void TestResentConfig::oauthLoadFailures()
{
    // The same shared body as loadFailures: path, changes, removals, expected text.
    checkFailureRow();
}

void TestResentConfig::oauthSources_data()
{
    // Keys written over the base; the password is removed for each row.
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("grant");
    QTest::addColumn<QString>("origin");

    // An endpoint with a client secret gives the client-credentials grant, and the origin is the
    // endpoint's host.
    QTest::newRow("client credentials") << with(oauthBase(),
                                                {{QStringLiteral("oauthClientSecret"), QStringLiteral("Bc2VjcmV0")}})
                                        << int(EmailAuthMode::xoauth2) << int(OAuthTokenSource::ClientCredentials)
                                        << "login.example.org";
    // A refresh token gives the refresh grant. Plain HTTP is accepted on loopback, and the origin
    // is the host without the port.
    QTest::newRow("refresh token on loopback over HTTP")
        << with(oauthBase(),
                {{QStringLiteral("smtpAuthentication"), QStringLiteral("OAuthBearer")},
                 {QStringLiteral("oauthTokenUrl"), QStringLiteral("http://127.0.0.1:8080/token")},
                 {QStringLiteral("oauthRefreshToken"), QStringLiteral("Crefresh")},
                 {QStringLiteral("oauthScope"), QStringLiteral("https://mail.google.com/")},
                 {QStringLiteral("oauthCACertFile"), m_caFile}})
        << int(EmailAuthMode::oauthbearer) << int(OAuthTokenSource::RefreshToken) << "127.0.0.1";
    // A command gives the command grant, and its program path is the origin.
    QTest::newRow("command") << QJsonObject{{QStringLiteral("smtpAuthentication"), QStringLiteral("xoauth2")},
                                            {QStringLiteral("oauthTokenCommand"),
                                             QJsonArray{QStringLiteral("/usr/bin/token-helper"), QStringLiteral("-q")}}}
                             << int(EmailAuthMode::xoauth2) << int(OAuthTokenSource::Command)
                             << "/usr/bin/token-helper";
}

void TestResentConfig::oauthSources()
{
    QFETCH(QJsonObject, changes);
    QFETCH(int, mode);
    QFETCH(int, grant);
    QFETCH(QString, origin);

    const std::unique_ptr<ResentConfig> config =
        ResentConfig::load(writeConfig(changes, {QStringLiteral("smtpPassword")}));
    // The mode name is read without regard to case, since the second row writes "OAuthBearer".
    QCOMPARE(int(config->smtpAuthentication()), mode);
    // A new source each call, shared with whoever holds it.
    const std::shared_ptr<OAuthTokenSource> source = config->makeOAuthTokenSource();
    QVERIFY(source);
    QCOMPARE(int(source->grant()), grant);
    QCOMPARE(ResentConfig::oauthOrigin(*source), origin);
    // Made on demand: the configuration keeps no source, nor its tokens.
    QVERIFY(config->makeOAuthTokenSource() != source);
    // No OAuth without its mechanism.
    QVERIFY(!loadBase()->oauthSettings());
    // The base uses the password login, so no source is made.
    QVERIFY(!loadBase()->makeOAuthTokenSource());
}

void TestResentConfig::reloadKeepsTheOAuthSource()
{
    // A valid OAuth file without a password, loaded as the configuration in force.
    writeConfig(oauthBase(), {QStringLiteral("smtpPassword")}, QStringLiteral("base.json"));
    const std::unique_ptr<ResentConfig> config = ResentConfig::load(path(QStringLiteral("base.json")));
    // Keys that would now be refused are not even read.
    writeConfig(with(oauthBase(), {{QStringLiteral("oauthTokenUrl"), QStringLiteral("http://example.org/token")}}), {},
                QStringLiteral("base.json"));
    // Filled inside the lambda, so it is null if the reload throws.
    std::unique_ptr<ResentConfig> reloaded;
    // An empty message: the reload does not throw.
    QCOMPARE(failureOf([&] { reloaded = config->reloaded(); }), QString());
    // The same settings: the service's source, its cached token and
    // refresh token go on.
    QVERIFY(reloaded->oauthSettings());
    // The endpoint stays the one loaded first, not the one now in the file.
    QCOMPARE(reloaded->oauthSettings()->tokenUrl, config->oauthSettings()->tokenUrl);
    QCOMPARE(reloaded->oauthSettings()->refreshToken, config->oauthSettings()->refreshToken);
    QCOMPARE(reloaded->smtpAuthentication(), EmailAuthMode::xoauth2);
    // The reload does not bring back a password.
    QVERIFY(!reloaded->smtpPassword());
}

void TestResentConfig::reloadLeavesSmtpSettingsAndOneShot()
{
    const std::unique_ptr<ResentConfig> config = loadBase();
    config->setOneShot(false); // as the command line does
    // Every SMTP key is changed to a value a first load would refuse, and smtpTransport is
    // removed; the reload still succeeds and keeps the settings in force.
    const QString file = writeConfig({{QStringLiteral("oneShot"), true},
                                      {QStringLiteral("smtpHost"), QStringLiteral("other.example.net")},
                                      {QStringLiteral("smtpPort"), 0},
                                      {QStringLiteral("smtpAuthentication"), 3},
                                      {QStringLiteral("smtpUser"), QStringLiteral("other-user")},
                                      {QStringLiteral("smtpPassword"), QStringLiteral("esecret-word")},
                                      {QStringLiteral("smtpStallTimeout"), 0}},
                                     {QStringLiteral("smtpTransport")}, QStringLiteral("base.json"));
    std::unique_ptr<ResentConfig> reloaded;
    // An empty message: no SMTP key is checked again.
    QCOMPARE(failureOf([&] { reloaded = config->reloaded(); }), QString());
    // The reload keeps the configuration file path it was loaded from.
    QCOMPARE(reloaded->configFile(), file);
    // The one-shot flag set on the running object stays, although the file now says true.
    QVERIFY(!reloaded->isOneShot());
    checkBaseSmtpSettings(*reloaded);
}

void TestResentConfig::reloadDropsAbsentAddressLists()
{
    const std::unique_ptr<ResentConfig> config = loadBase();
    // A new author and To, an empty Bcc; smtpSender and resentCc are removed.
    writeConfig({{QStringLiteral("resentFrom"), QStringLiteral("New Author <new@example.org>")},
                 {QStringLiteral("resentTo"), QStringLiteral("new-to@example.org")},
                 {QStringLiteral("resentBcc"), QString()}},
                {QStringLiteral("smtpSender"), QStringLiteral("resentCc")}, QStringLiteral("base.json"));
    const std::unique_ptr<ResentConfig> reloaded = config->reloaded();
    // As at a first load: a role the file gives no address is absent.
    const RecipientsMap addressing = reloaded->addressing();
    // The roles the new file leaves out are absent, not carried over from before.
    QVERIFY(!addressing.contains(EmailRecipient::sender));
    QCOMPARE(rendered(addressing.value(EmailRecipient::from)),
             QStringList{QStringLiteral("\"New Author\" <new@example.org>")});
    QCOMPARE(rendered(addressing.value(EmailRecipient::to)), QStringList{QStringLiteral("<new-to@example.org>")});
    QVERIFY(!addressing.contains(EmailRecipient::cc));
    QVERIFY(!addressing.contains(EmailRecipient::bcc));
    // With no sender list left, the new first author becomes the sender.
    QCOMPARE(reloaded->sender()->toString(rfc2047None), QStringLiteral("\"New Author\" <new@example.org>"));

    // The lists of the configuration in force do not stand in for a sender
    // in the file.
    writeConfig({}, {QStringLiteral("smtpSender"), QStringLiteral("resentFrom")}, QStringLiteral("base.json"));
    // Reloaded from the first object; its own sender list does not stand in for the missing one.
    QCOMPARE(failureOf([&] { config->reloaded(); }),
             LoadPrefix + QStringLiteral("No sender email address or author email address provided"));
}

void TestResentConfig::reloadResetsAbsentKeys()
{
    const std::unique_ptr<ResentConfig> config = loadBase();
    // As the command line does.
    config->setRecursive(true);
    // Set after the load, as a command line would, before the file drops the keys.
    config->setDeleteAfterSending(true);
    config->setImmediatePickup(true);
    // Removes each key that falls back to a default when absent.
    writeConfig({},
                {QStringLiteral("waitingTime"), QStringLiteral("recursive"), QStringLiteral("delete"),
                 QStringLiteral("immediatePickup"), QStringLiteral("CACertsDir"), QStringLiteral("CACertFile"),
                 QStringLiteral("verbose")},
                QStringLiteral("base.json"));
    const std::unique_ptr<ResentConfig> reloaded = config->reloaded();
    // 5 is the default waiting time, not the base file's 7.
    QCOMPARE(reloaded->timeBeforeNewLoop(), 5);
    QVERIFY(!reloaded->isImmediatePickup());
    QVERIFY(!reloaded->isRecursive());
    QVERIFY(!reloaded->deletAfterSending());
    QVERIFY(!reloaded->dirOfCACerts());
    QVERIFY(!reloaded->fileOfCACert());
    // Flags set on the object do not survive a reload from a file without them.
    QCOMPARE(reloaded->verboseMode(), VerboseNone);
}

// The pace suits the relay: a reload changes it, for the next cycle.
void TestResentConfig::reloadChangesThePace()
{
    // The base has no pace keys.
    const std::unique_ptr<ResentConfig> config = loadBase();
    // One SMTP session by default.
    QCOMPARE(config->smtpSessions(), 1);
    // Four sessions, thirty messages a minute and retries for two days.
    const QJsonObject pace{{QStringLiteral("smtpSessions"), 4},
                           {QStringLiteral("maxMessagesPerMinute"), 30},
                           {QStringLiteral("maxRetryHours"), 48}};
    writeConfig(pace, {}, QStringLiteral("base.json"));
    const std::unique_ptr<ResentConfig> reloaded = config->reloaded();
    QCOMPARE(reloaded->smtpSessions(), 4);
    QCOMPARE(reloaded->maxMessagesPerMinute(), 30);
    QCOMPARE(reloaded->maxRetryHours(), 48);
    writeConfig({}, {}, QStringLiteral("base.json"));
    // Reloaded from the reloaded object. Without the keys, the defaults return: one session, no
    // per-minute limit and retries with no end, both shown as 0.
    const std::unique_ptr<ResentConfig> again = reloaded->reloaded();
    QCOMPARE(again->smtpSessions(), 1);
    QCOMPARE(again->maxMessagesPerMinute(), 0);
    QCOMPARE(again->maxRetryHours(), 0);
}

void TestResentConfig::failedReloadChangesNothing_data()
{
    // Keys written over the base, where the last one read fails.
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<QStringList>("removed");
    // The reason the failure message ends with.
    QTest::addColumn<QString>("detail");

    // A path that does not exist, used to make the last key read fail.
    const QString missing = path(QStringLiteral("missing"));
    // Each file changes keys read before the one that fails.
    QTest::newRow("new recipient, unreadable CA directory")
        << QJsonObject{{QStringLiteral("resentTo"), QStringLiteral("new-to@example.org")},
                       {QStringLiteral("CACertsDir"), missing}}
        << QStringList() << LoadPrefix + QStringLiteral("Invalid CA certificate file directory [%1]").arg(missing);
    // Deletion is turned off while the refused directory is missing.
    QTest::newRow("deletion off, missing directory for refused messages")
        << QJsonObject{{QStringLiteral("delete"), false}, {QStringLiteral("failedDir"), missing}} << QStringList()
        << LoadPrefix + QStringLiteral("Invalid directory for refused emails [%1]").arg(missing);
    // Several keys change before a missing CA file ends the reload.
    QTest::newRow("new source, wait and recipients, then a missing CA file")
        << QJsonObject{{QStringLiteral("source"), path(QStringLiteral("other-source"))},
                       {QStringLiteral("waitingTime"), 9},
                       {QStringLiteral("resentTo"), QStringLiteral("partial@example.org")},
                       {QStringLiteral("CACertFile"), missing}}
        << QStringList{QStringLiteral("resentCc"), QStringLiteral("resentBcc")}
        << LoadPrefix + QStringLiteral("Invalid CA certificate file [%1]").arg(missing);
}

void TestResentConfig::failedReloadChangesNothing()
{
    QFETCH(QJsonObject, changes);
    QFETCH(QStringList, removed);
    QFETCH(QString, detail);

    // running takes the loaded object, and current() hands it out as a shared pointer.
    RunningConfig running(loadBase());
    // Kept to show that the same object is still in force after the failure.
    const std::shared_ptr<const ResentConfig> before = running.current();
    QString out;
    QString err;
    // reload returns false: the file was refused.
    QVERIFY(!reload(running, changes, removed, out, err));
    // A bracketed text at the start of each line, up to the first closing bracket and followed by
    // a blank, is replaced by "[t] ", so the comparison does not depend on the stamp.
    static const QRegularExpression stamp(QStringLiteral("^\\[[^\\]\\n]+\\] "), QRegularExpression::MultilineOption);
    // On failure, standard output holds only the notice and an empty line; no report of a new
    // configuration is printed.
    QCOMPARE(out.replace(stamp, QStringLiteral("[t] ")), QStringLiteral("[t] Hot-reloading configuration\n\n"));
    // The failure goes to standard error and ends with the reason the load gave.
    QCOMPARE(err.replace(stamp, QStringLiteral("[t] ")),
             QStringLiteral("[t] Failed to reload configuration, the previous one stays in force: ") + detail
                 + QLatin1Char('\n'));

    // The very configuration that was in force, as it was.
    const std::shared_ptr<const ResentConfig> after = running.current();
    // The same shared object: a failed reload does not replace it.
    QCOMPARE(after, before);
    // None of the keys read before the failure reached the configuration in force.
    QCOMPARE(after->sourcePath(), m_source);
    QCOMPARE(after->timeBeforeNewLoop(), 7);
    QVERIFY(after->deletAfterSending());
    // The directory for refused messages stays unset, as in the base.
    QVERIFY(!after->refusedDir());
    QCOMPARE(*after->dirOfCACerts(), m_caDir);
    QCOMPARE(*after->fileOfCACert(), m_caFile);
    const RecipientsMap addressing = after->addressing();
    QCOMPARE(rendered(addressing.value(EmailRecipient::to)),
             (QStringList{QStringLiteral("<to@example.com>"), QStringLiteral("<second-to@example.com>")}));
    QCOMPARE(rendered(addressing.value(EmailRecipient::cc)), QStringList{QStringLiteral("<cc@example.com>")});
    QCOMPARE(rendered(addressing.value(EmailRecipient::bcc)), QStringList{QStringLiteral("<bcc@example.com>")});
}

void TestResentConfig::reloadPutsTheWholeFileInForce()
{
    // A running configuration started from the base file.
    RunningConfig running(loadBase());
    // What a cycle holds while it runs.
    const std::shared_ptr<const ResentConfig> snapshot = running.current();
    // Filled by the reload helper with what the reload wrote.
    QString out;
    QString err;
    // A new To, and both resentCc and resentBcc removed.
    QVERIFY(reload(running, {{QStringLiteral("resentTo"), QStringLiteral("new-to@example.org")}},
                   {QStringLiteral("resentCc"), QStringLiteral("resentBcc")}, out, err));
    // Nothing was written to standard error.
    QCOMPARE(err, QString());
    const std::shared_ptr<const ResentConfig> reloaded = running.current();
    // A new object is in force; the snapshot is not it.
    QVERIFY(reloaded != snapshot);
    // The notice, an empty line, the new report and an empty line.
    QVERIFY2(out.endsWith(QStringLiteral("] Hot-reloading configuration\n\n") + reloaded->toString()
                          + QStringLiteral("\n\n")),
             qPrintable(out));
    // The whole new file is in force, including the roles it drops.
    const RecipientsMap addressing = reloaded->addressing();
    QCOMPARE(rendered(addressing.value(EmailRecipient::to)), QStringList{QStringLiteral("<new-to@example.org>")});
    QVERIFY(!addressing.contains(EmailRecipient::cc));
    QVERIFY(!addressing.contains(EmailRecipient::bcc));
    // The snapshot stays whole until it is let go.
    QCOMPARE(rendered(snapshot->addressing().value(EmailRecipient::cc)),
             QStringList{QStringLiteral("<cc@example.com>")});
}

void TestResentConfig::setterChecks_data()
{
    // Names which setter a row calls.
    QTest::addColumn<QString>("setter");
    // The argument given to that setter.
    QTest::addColumn<QVariant>("argument");
    // The thrown text, or an empty string for an accepted value.
    QTest::addColumn<QString>("expected");

    const QString integer = QStringLiteral("Invalid value for parameter [%1=%2]; required condition: %3");
    const QString stallPrefix = QStringLiteral("void ResentConfig::setSmtpStallTimeout(int) -> ");
    const QString dirText =
        QStringLiteral("void ResentConfig::setDirOfCACerts(const QString&=%1) -> Directory [%1] is not accessible");
    const QString fileText =
        QStringLiteral("void ResentConfig::setFileOfCACert(const QString&=%1) -> File [%1] is not accessible");
    const QString missing = path(QStringLiteral("missing"));

    // The wait setter accepts 1 to 60; 0 and 61 are refused.
    QTest::newRow("wait 0") << "wait" << QVariant(0) << WaitPrefix + integer.arg("timeMn", "0", "> 0 && < 61");
    QTest::newRow("wait 61") << "wait" << QVariant(61) << WaitPrefix + integer.arg("timeMn", "61", "> 0 && < 61");
    QTest::newRow("wait 1") << "wait" << QVariant(1) << "";
    QTest::newRow("wait 60") << "wait" << QVariant(60) << "";
    // The stall setter accepts 1 to 3600 seconds.
    QTest::newRow("stall 0") << "stall" << QVariant(0)
                             << stallPrefix + integer.arg("smtpStallTimeout", "0", "> 0 && < 3601");
    QTest::newRow("stall 3601") << "stall" << QVariant(3601)
                                << stallPrefix + integer.arg("smtpStallTimeout", "3601", "> 0 && < 3601");
    QTest::newRow("stall 1") << "stall" << QVariant(1) << "";
    QTest::newRow("stall 3600") << "stall" << QVariant(3600) << "";
    // A lower-case c is not a form letter, so the password is refused.
    QTest::newRow("password lower-case c") << "password" << QVariant(QStringLiteral("csecret-word"))
                                           << PasswordPrefix + QStringLiteral("Invalid password format");
    QTest::newRow("password empty") << "password" << QVariant(QString())
                                    << PasswordPrefix + QStringLiteral("Invalid password format");
    // Accepted: stored without its form letter.
    QTest::newRow("password clear") << "password" << QVariant(QStringLiteral("Cs3cret")) << "";
    // The CA setters refuse a missing path and a path of the wrong kind.
    QTest::newRow("CA directory missing") << "dir" << QVariant(missing) << dirText.arg(missing);
    QTest::newRow("CA directory a file") << "dir" << QVariant(m_caFile) << dirText.arg(m_caFile);
    QTest::newRow("CA directory") << "dir" << QVariant(m_caDir) << "";
    QTest::newRow("CA file missing") << "file" << QVariant(missing) << fileText.arg(missing);
    QTest::newRow("CA file a directory") << "file" << QVariant(m_caDir) << fileText.arg(m_caDir);
    QTest::newRow("CA file") << "file" << QVariant(m_caFile) << "";
}

void TestResentConfig::setterChecks()
{
    QFETCH(QString, setter);
    QFETCH(QVariant, argument);
    QFETCH(QString, expected);

    // A fresh base object for each row, so a refused call can be checked against the base value.
    const std::unique_ptr<ResentConfig> config = loadBase();
    QString message;
    // The value read back after the call, whether or not the setter refused it.
    QVariant after;
    if (setter == QLatin1String("wait")) {
        message = failureOf([&] { config->setTimeBeforeNewLoop(argument.toInt()); });
        after = config->timeBeforeNewLoop();
    } else if (setter == QLatin1String("stall")) {
        message = failureOf([&] { config->setSmtpStallTimeout(argument.toInt()); });
        after = config->smtpStallTimeout();
    } else if (setter == QLatin1String("password")) {
        message = failureOf([&] { config->setSmtpPassword(argument.toString()); });
        // The base sets a password, so the pointer is not null even after a refused call.
        after = *config->smtpPassword();
        // The refusal never repeats the password.
        QVERIFY(!message.contains(QLatin1String("secret")));
    } else if (setter == QLatin1String("dir")) {
        message = failureOf([&] { config->setDirOfCACerts(argument.toString()); });
        // The base sets a CA directory, so the pointer is not null.
        after = *config->dirOfCACerts();
    } else {
        message = failureOf([&] { config->setFileOfCACert(argument.toString()); });
        after = *config->fileOfCACert();
    }
    QCOMPARE(message, expected);

    // A refused value leaves the base's value in place: 7, 90, base-secret and the base CA paths.
    if (!expected.isEmpty()) {
        const QHash<QString, QVariant> unchanged{
            {QStringLiteral("wait"), 7},
            {QStringLiteral("stall"), 90},
            {QStringLiteral("password"), QStringLiteral("base-secret")},
            {QStringLiteral("dir"), m_caDir},
            {QStringLiteral("file"), m_caFile},
        };
        QCOMPARE(after, unchanged.value(setter));
    } else if (setter == QLatin1String("password")) {
        // mid(1) drops the form letter: for example, "Cs3cret" gives "s3cret".
        QCOMPARE(after, QVariant(argument.toString().mid(1)));
    } else {
        // Any other accepted value reads back exactly as given.
        QCOMPARE(after, argument);
    }
}

void TestResentConfig::appendEmailToAddressing()
{
    const std::unique_ptr<ResentConfig> config = loadBase();
    // A parent for the address, whose deletion also deletes its children.
    auto* owner = new QObject;
    FullEmailAddress* address = new FullEmailAddress(QStringLiteral("Extra Cc <extra@example.com>"), owner);
    // The address is appended to the existing cc list from the base.
    config->appendEmailToAddressing(*address, EmailRecipient::cc);
    const QList<FullEmailAddress*>* cc = config->addressing().value(EmailRecipient::cc);
    QCOMPARE(rendered(cc),
             (QStringList{QStringLiteral("<cc@example.com>"), QStringLiteral("\"Extra Cc\" <extra@example.com>")}));
    // The list holds a copy, not the object that was passed in.
    QVERIFY(cc->last() != address);
    const QPointer<FullEmailAddress> copy(cc->last());
    // The copy has no QObject parent.
    QVERIFY(!copy->parent());
    // Deleting the owner deletes the original address as its child; the QPointer would become null
    // if the copy went with it.
    delete owner;
    QVERIFY(!copy.isNull());

    // A name is given, but the domain has no top-level part, so the address is refused.
    FullEmailAddress invalid(QStringLiteral("John Doe <john@localhost>"));
    QCOMPARE(failureOf([&] { config->appendEmailToAddressing(invalid, EmailRecipient::cc); }),
             QStringLiteral("void ResentConfig::appendEmailToAddressing(FullEmailAddress&, EmailRecipient::Recipient) "
                            "-> Invalid email address [\"John Doe\" <john@localhost>]"));
    // A refused address is not appended: cc still holds the two addresses from before.
    QCOMPARE(cc->size(), 2);
}

// Creates a QCoreApplication without a GUI and runs every slot. The moc include supplies the
// meta-object code for the Q_OBJECT class defined in this source.
QTEST_GUILESS_MAIN(TestResentConfig)
#include "tst_resentconfig.moc"
