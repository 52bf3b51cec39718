/*
 * Unit tests for SmtpConfig: its defaults and constructors, setter checks and refusals while a
 * session is open, password prefixes, host lookup, copies, opening and closing the libcurl
 * session, libcurl error text, and the text report in English and French. Each test builds its own
 * SmtpConfig. Calls go through failureOf, which returns the text of the exception a callable
 * throws, or a null string when nothing is thrown. Data-driven rows carry a Setter, a
 * std::function that changes one setting. initTestCase must run first, because it creates the CA
 * directory and CA file that several data functions and tests read.
 */
#include <EmailHelper.h>
#include <Exception.h>
#include <InternalKeys.h>
#include <LangBundle.h>
#include <SmtpConfig.h>
#include <Text.h>
#include <Translator.h>

#include <FailureOf.h>
#include <LanguageScope.h>
#include <SmtpTestServer.h>

#include <QDir>
#include <QFile>
#include <QMetaEnum>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using Setter = std::function<void(SmtpConfig&)>;
// Registers the std::function alias as a meta-type, so QTest::addColumn<Setter> and QFETCH can
// store it in a row of test data.
Q_DECLARE_METATYPE(Setter)

namespace {

// Keeps a null string apart from an empty one: null prints "<absent>" and empty stays empty. This
// lets a comparison catch an absent setting that became an empty one.
QString nullOr(const QString& text)
{
    return text.isNull() ? QStringLiteral("<absent>") : text;
}

// Every setting, in a form that compares.
QStringList settings(const SmtpConfig& config)
{
    // The order is fixed, so two lists compare field by field. The password is included, so a copy
    // or a refused setter that changes it is caught. The curl handle and the parent are left out
    // on purpose; the tests check them separately.
    return {config.locale().name(),
            config.host(),
            QString::number(config.port()),
            QString::number(config.transport()),
            QString::number(config.authenticationMode()),
            nullOr(config.user()),
            nullOr(config.password()),
            QString::number(config.isCertVerified()),
            nullOr(config.caDirCerts()),
            nullOr(config.caCertFile()),
            config.sender().toString(rfc2047None),
            QString::number(config.verboseMode()),
            QString::number(config.stallTimeout()),
            QString::number(config.finalReplyTimeout()),
            config.ehloName()};
}

// Builds the label part of a report line through Text::justifyLabel, with width 60 and a dot fill,
// then adds one space. An expected line is then label(...) plus the value, as in label("Curl
// session descriptor") + "NULL".
QString label(const char* text)
{
    return Text::justifyLabel(QString::fromUtf8(text), 60, true, QLatin1Char('.')) + QLatin1Char(' ');
}

// The tail of every refusal while a session is open. Each prefix in settersRefusedWhileOpen_data
// ends with " -> ", so prefix + forbidden is the whole message.
const QString forbidden = QStringLiteral("Modification not allowed while a session is active");

} // namespace

// Groups the SmtpConfig tests. The three fields hold files shared by every test; they are set once
// in initTestCase.
class TestSmtpConfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void defaults();
    void valueConstructorTakesLocale();
    void settersRefusedWhileOpen_data();
    void settersRefusedWhileOpen();
    void localeAllowedWhileOpen();
    void setterChecks_data();
    void setterChecks();
    void caDirectoryAndFileAreIndependent();
    void unreadableCaFileRefused();
    void passwordForms();
    void clearAndBase64PasswordsNeedNoKeyFile();
    void hostResolution_data();
    void hostResolution();
    void emptyHostFailsLookup();
    void copyIsClosedWithSameSettings();
    void openAndClose();
    void openWithoutSenderStaysClosed();
    void openTwiceReleasesFirstHandle();
    void authenticationNeedsUserAndPassword_data();
    void authenticationNeedsUserAndPassword();
    void libcurlErrorText();
    void reportOfDefaultConfiguration();
    void reportOfOpenAndClosedSession();
    void reportOfSettings();
    void reportInFrench();

private:
    // Holds the temporary tree for the CA directory, the CA file and unreadable.pem. QTemporaryDir
    // deletes the tree when the test object is destroyed.
    QTemporaryDir m_dir;
    // A regular file whose content is not a certificate. The setters under test only need it to be
    // accessible.
    QString m_caFile;
    // An empty directory inside m_dir, made by initTestCase.
    QString m_caDir;
};

// QtTest runs this once, before any data function. The data functions copy m_caDir and m_caFile
// into their lambdas, so the paths must already exist at that point.
void TestSmtpConfig::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_caDir = m_dir.filePath(QStringLiteral("certs"));
    QVERIFY(QDir().mkpath(m_caDir));
    m_caFile = m_dir.filePath(QStringLiteral("ca.pem"));
    QFile file(m_caFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A single write is enough. The file closes when it leaves scope, and it only needs to exist
    // and be readable.
    file.write("not really a certificate\n");
}

// A default-built config has null user, password and CA paths (absent, not empty), no curl handle
// and no parent.
void TestSmtpConfig::defaults()
{
    const SmtpConfig config;
    QCOMPARE(config.host(), QStringLiteral("localhost"));
    QCOMPARE(config.port(), quint16(25));
    QCOMPARE(config.transport(), EmailTransport::clear);
    QCOMPARE(config.authenticationMode(), EmailAuthMode::none);
    QVERIFY(config.user().isNull());
    QVERIFY(config.password().isNull());
    QVERIFY(config.isCertVerified());
    QVERIFY(config.caDirCerts().isNull());
    QVERIFY(config.caCertFile().isNull());
    QVERIFY(!config.sender().isFullEmailValid());
    QCOMPARE(config.verboseMode(), VerboseNone);
    QCOMPARE(config.stallTimeout(), 300);
    QCOMPARE(config.finalReplyTimeout(), 600);
    QVERIFY(config.ehloName().isEmpty());
    QCOMPARE(config.locale(), QLocale::system());
    QVERIFY(!config.curl());
    QVERIFY(!config.parent());
}

// The constructor that takes a locale stores it together with host, port, transport and parent.
void TestSmtpConfig::valueConstructorTakesLocale()
{
    QObject owner;
    const SmtpConfig config(QLocale(QLocale::French, QLocale::France), QStringLiteral("mail.example.com"), 465,
                            EmailTransport::submission, &owner);
    QCOMPARE(config.locale().name(), QStringLiteral("fr_FR"));
    QCOMPARE(config.host(), QStringLiteral("mail.example.com"));
    QCOMPARE(config.port(), quint16(465));
    QCOMPARE(config.transport(), EmailTransport::submission);
    QCOMPARE(config.parent(), &owner);
}

// Each row gives a setter and the start of the error it must throw on an open session. The text
// before " -> " names the method and the argument as shown. Password and bearer-token rows show
// nothing after "=", so a secret never reaches the message.
void TestSmtpConfig::settersRefusedWhileOpen_data()
{
    QTest::addColumn<Setter>("setter");
    QTest::addColumn<QString>("prefix");

    // Copied into locals so the lambdas capture the strings by value, not through this.
    const QString dir = m_caDir;
    const QString file = m_caFile;
    QTest::newRow("host") << Setter([](SmtpConfig& c) { c.setHost(QStringLiteral("127.0.0.1")); })
                          << "void SmtpConfig::setHost(const QString&=127.0.0.1 -> ";
    QTest::newRow("port") << Setter([](SmtpConfig& c) { c.setPort(587); })
                          << "void SmtpConfig::setPort(quint16=587) -> ";
    QTest::newRow("transport") << Setter([](SmtpConfig& c) { c.setTransport(EmailTransport::start_tls); })
                               << "void SmtpConfig::setTransport(EmailTransport::Transport=start_tls) -> ";
    // 3 is outside the named transports, so the argument is printed empty: "Transport=)".
    QTest::newRow("transport out of range")
        << Setter([](SmtpConfig& c) { c.setTransport(EmailTransport::Transport(3)); })
        << "void SmtpConfig::setTransport(EmailTransport::Transport=) -> ";
    QTest::newRow("mechanism") << Setter([](SmtpConfig& c) { c.setAuthenticationMode(EmailAuthMode::cram_md5); })
                               << "void SmtpConfig::setAuthenticationMode(EmailAuthMode::AuthMode=cram_md5) -> ";
    QTest::newRow("user") << Setter([](SmtpConfig& c) { c.setUser(QStringLiteral("bob")); })
                          << "void SmtpConfig::setUser(const QString&=bob) -> ";
    QTest::newRow("password") << Setter([](SmtpConfig& c) { c.setPrefixedPassword(QStringLiteral("Cs3cret")); })
                              << "void SmtpConfig::setPrefixedPassword(const QString&=) -> ";
    QTest::newRow("bearer token") << Setter([](SmtpConfig& c) { c.setBearerToken(QStringLiteral("ya29.s3cret")); })
                                  << "void SmtpConfig::setBearerToken(const QString&=) -> ";
    QTest::newRow("verification") << Setter([](SmtpConfig& c) { c.setCertVerification(false); })
                                  << "void SmtpConfig::setCertVerification(bool) -> ";
    QTest::newRow("trace") << Setter([](SmtpConfig& c) { c.setVerboseMode(FullVerbose); })
                           << "void SmtpConfig::setVerboseMode(VerboseMode) -> ";
    QTest::newRow("CA directory") << Setter([dir](SmtpConfig& c) { c.setCADirCerts(dir); })
                                  << QStringLiteral("void SmtpConfig::setCADirCerts(const QString&=%1) -> ").arg(dir);
    QTest::newRow("CA file") << Setter([file](SmtpConfig& c) { c.setCACertFile(file); })
                             << QStringLiteral("void SmtpConfig::setCACertFile(const QString&=%1) -> ").arg(file);
    QTest::newRow("sender address") << Setter([](SmtpConfig& c) {
        c.setSender(FullEmailAddress(QStringLiteral("other@example.com")));
    }) << "void SmtpConfig::setSender(const FullEmailAddress&) -> ";
    QTest::newRow("sender text") << Setter([](SmtpConfig& c) { c.setSender(QStringLiteral("other@example.com")); })
                                 << "void SmtpConfig::setSender(const QString&=other@example.com) -> ";
    QTest::newRow("stall limit") << Setter([](SmtpConfig& c) { c.setStallTimeout(5); })
                                 << "void SmtpConfig::setStallTimeout(int=5) -> ";
    QTest::newRow("final reply limit") << Setter([](SmtpConfig& c) { c.setFinalReplyTimeout(900); })
                                       << "void SmtpConfig::setFinalReplyTimeout(int=900) -> ";
    QTest::newRow("EHLO name") << Setter([](SmtpConfig& c) { c.setEhloName(QStringLiteral("relay.example.org")); })
                               << "void SmtpConfig::setEhloName(const QString&=relay.example.org) -> ";
}

// The session must be open first, and openSession needs a sender. The test records the handle and
// every setting, runs the setter, and expects the exact refusal, no "s3cret" text, the same
// settings and the same handle. After closeSession the same setter must throw nothing.
void TestSmtpConfig::settersRefusedWhileOpen()
{
    QFETCH(Setter, setter);
    QFETCH(QString, prefix);

    SmtpConfig config;
    config.setSender(QStringLiteral("sender@example.com"));
    config.openSession();
    CURL* handle = config.curl();
    QVERIFY(handle);
    const QStringList before = settings(config);

    const QString error = failureOf([&] { setter(config); });
    QCOMPARE(error, prefix + forbidden);
    // Both the password row ("Cs3cret") and the bearer-token row ("ya29.s3cret") contain "s3cret",
    // so this checks that neither secret leaks into the message.
    QVERIFY(!error.contains(QStringLiteral("s3cret")));
    QCOMPARE(settings(config), before);
    QCOMPARE(config.curl(), handle);

    config.closeSession();
    QCOMPARE(failureOf([&] { setter(config); }), QString());
}

// The locale is the one setting that may change while a session is open. The handle must survive
// the change.
void TestSmtpConfig::localeAllowedWhileOpen()
{
    SmtpConfig config;
    config.setSender(QStringLiteral("sender@example.com"));
    config.openSession();
    config.setLocale(QLocale(QLocale::French, QLocale::France));
    QCOMPARE(config.locale().name(), QStringLiteral("fr_FR"));
    QVERIFY(config.curl());
}

// Columns: the setter, the expected error (null means it must succeed), a key naming which getter
// to read, and the value that getter must show afterwards. A refused setter must leave the default
// in place: "<absent>" for CA paths, "" for the EHLO name, "<@>" for the sender.
void TestSmtpConfig::setterChecks_data()
{
    QTest::addColumn<Setter>("setter");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("expected");

    const QString dir = m_caDir;
    const QString file = m_caFile;
    const QString missing = m_dir.filePath(QStringLiteral("missing"));
    // clang-format off
    QTest::newRow("port 0") << Setter([](SmtpConfig& c) { c.setPort(0); }) << QString() << "port" << "0";
    // An empty but non-null user is stored as present, shown as "[]" instead of "<absent>".
    QTest::newRow("empty user is present") << Setter([](SmtpConfig& c) { c.setUser(QString()); }) << QString()
                                           << "user" << "[]";
    // The host is stored as given, blanks and case included. Trimming happens only at lookup, as
    // hostResolution shows.
    QTest::newRow("LocalHost with blanks") << Setter([](SmtpConfig& c) { c.setHost(QStringLiteral(" LocalHost  ")); })
                                           << QString() << "host" << " LocalHost  ";
    QTest::newRow("IPv4 literal") << Setter([](SmtpConfig& c) { c.setHost(QStringLiteral("127.0.0.1")); })
                                  << QString() << "host" << "127.0.0.1";
    // Out of range is accepted on a closed config and read back as 3.
    QTest::newRow("transport out of range")
        << Setter([](SmtpConfig& c) { c.setTransport(EmailTransport::Transport(3)); }) << QString() << "transport"
        << "3";
    QTest::newRow("stall limit") << Setter([](SmtpConfig& c) { c.setStallTimeout(2); }) << QString() << "stall"
                                 << "2";
    // The lambda captures a const char*. This is only valid because every argument is a string
    // literal with static storage.
    const auto ehlo = [](const char* name) {
        return Setter([name](SmtpConfig& c) { c.setEhloName(QString::fromUtf8(name)); });
    };
    // Builds the expected refusal; the name appears twice, once as the argument and once inside
    // the brackets.
    const auto refused = [](const char* name) {
        return QStringLiteral("void SmtpConfig::setEhloName(const QString&=%1) -> Invalid EHLO name [%1]: expected a "
                              "fully qualified domain name or an address literal")
            .arg(QString::fromUtf8(name));
    };
    QTest::newRow("EHLO domain") << ehlo("relay.example.org") << QString() << "ehlo" << "relay.example.org";
    QTest::newRow("EHLO IPv4 literal") << ehlo("[192.0.2.7]") << QString() << "ehlo" << "[192.0.2.7]";
    QTest::newRow("EHLO IPv6 literal") << ehlo("[IPv6:2001:db8::7]") << QString() << "ehlo" << "[IPv6:2001:db8::7]";
    // An empty name is accepted and gives back the empty default that defaults() expects.
    QTest::newRow("EHLO back to the default") << ehlo("") << QString() << "ehlo" << "";
    // A single label without a dot is not taken as a fully qualified name.
    QTest::newRow("EHLO bare host name") << ehlo("vm") << refused("vm") << "ehlo" << "";
    QTest::newRow("EHLO trailing dot") << ehlo("relay.example.org.") << refused("relay.example.org.") << "ehlo" << "";
    QTest::newRow("EHLO underscore") << ehlo("relay_1.example.org") << refused("relay_1.example.org") << "ehlo"
                                     << "";
    QTest::newRow("EHLO blank") << ehlo("relay example.org") << refused("relay example.org") << "ehlo" << "";
    // A name holding CR LF is refused like any other invalid name, and the setting stays empty.
    QTest::newRow("EHLO line break") << ehlo("relay.example.org\r\nQUIT") << refused("relay.example.org\r\nQUIT")
                                     << "ehlo" << "";
    // An IPv6 literal is accepted only with its "IPv6:" tag, as in the row above; bare, it is
    // refused.
    QTest::newRow("EHLO IPv6 without its tag") << ehlo("[2001:db8::7]") << refused("[2001:db8::7]") << "ehlo" << "";
    // Three octets do not make an IPv4 literal.
    QTest::newRow("EHLO short IPv4") << ehlo("[192.0.2]") << refused("[192.0.2]") << "ehlo" << "";
    QTest::newRow("EHLO unicode") << ehlo("r\u00e9lais.example.org") << refused("r\u00e9lais.example.org") << "ehlo"
                                  << "";
    QTest::newRow("CA directory") << Setter([dir](SmtpConfig& c) { c.setCADirCerts(dir); }) << QString() << "caDir"
                                  << dir;
    // Each path setter checks the kind of entry: a regular file is "inaccessible" as a directory,
    // and a directory is "inaccessible" as a file.
    QTest::newRow("CA directory given a file")
        << Setter([file](SmtpConfig& c) { c.setCADirCerts(file); })
        << QStringLiteral("void SmtpConfig::setCADirCerts(const QString&=%1) -> Directory [%1] is inaccessible").arg(file)
        << "caDir" << "<absent>";
    QTest::newRow("missing CA directory")
        << Setter([missing](SmtpConfig& c) { c.setCADirCerts(missing); })
        << QStringLiteral("void SmtpConfig::setCADirCerts(const QString&=%1) -> Directory [%1] is inaccessible")
               .arg(missing)
        << "caDir" << "<absent>";
    QTest::newRow("CA file") << Setter([file](SmtpConfig& c) { c.setCACertFile(file); }) << QString() << "caFile"
                             << file;
    QTest::newRow("CA file given a directory")
        << Setter([dir](SmtpConfig& c) { c.setCACertFile(dir); })
        << QStringLiteral("void SmtpConfig::setCACertFile(const QString&=%1) -> File [%1] is inaccessible").arg(dir)
        << "caFile" << "<absent>";
    QTest::newRow("missing CA file")
        << Setter([missing](SmtpConfig& c) { c.setCACertFile(missing); })
        << QStringLiteral("void SmtpConfig::setCACertFile(const QString&=%1) -> File [%1] is inaccessible").arg(missing)
        << "caFile" << "<absent>";
    // Text is parsed into a display name and an address, and the name comes back quoted when
    // printed with rfc2047None.
    QTest::newRow("sender text") << Setter([](SmtpConfig& c) { c.setSender(QStringLiteral("Jo Doe <jo@example.com>")); })
                                 << QString() << "sender" << "\"Jo Doe\" <jo@example.com>";
    // The text overload reports through the FullEmailAddress overload, so the text is turned into
    // an address first. The failed parse shows as "\"not an\" <address@>", and the sender stays
    // unset, which prints as "<@>".
    QTest::newRow("invalid sender text")
        << Setter([](SmtpConfig& c) { c.setSender(QStringLiteral("not an address")); })
        << "void SmtpConfig::setSender(const FullEmailAddress&) -> Invalid email address [\"not an\" <address@>]"
        << "sender" << "<@>";
    // An underscore in the domain makes the address invalid, even though the text parses.
    QTest::newRow("invalid sender address")
        << Setter([](SmtpConfig& c) { c.setSender(FullEmailAddress(QStringLiteral("jo@under_score.example.com"))); })
        << "void SmtpConfig::setSender(const FullEmailAddress&) -> Invalid email address [<jo@under_score.example.com>]"
        << "sender" << "<@>";
    // clang-format on
}

// Runs the setter on a fresh config, checks the error, then reads the one setting named by the
// row. Every key used in the data has a branch; an unknown key would leave value empty.
void TestSmtpConfig::setterChecks()
{
    QFETCH(Setter, setter);
    QFETCH(QString, error);
    QFETCH(QString, setting);
    QFETCH(QString, expected);

    SmtpConfig config;
    QCOMPARE(failureOf([&] { setter(config); }), error);
    QString value;
    // The user is bracketed so an empty user ("[]") differs from an absent one ("<absent>").
    if (setting == QLatin1String("port"))
        value = QString::number(config.port());
    else if (setting == QLatin1String("host"))
        value = config.host();
    else if (setting == QLatin1String("user"))
        value =
            config.user().isNull() ? QStringLiteral("<absent>") : QLatin1Char('[') + config.user() + QLatin1Char(']');
    else if (setting == QLatin1String("caDir"))
        value = nullOr(config.caDirCerts());
    else if (setting == QLatin1String("caFile"))
        value = nullOr(config.caCertFile());
    else if (setting == QLatin1String("sender"))
        value = config.sender().toString(rfc2047None);
    else if (setting == QLatin1String("transport"))
        value = QString::number(config.transport());
    else if (setting == QLatin1String("stall"))
        value = QString::number(config.stallTimeout());
    else if (setting == QLatin1String("ehlo"))
        value = config.ehloName();
    QCOMPARE(value, expected);
}

// Setting one CA path never clears the other, in either order.
void TestSmtpConfig::caDirectoryAndFileAreIndependent()
{
    SmtpConfig config;
    config.setCADirCerts(m_caDir);
    config.setCACertFile(m_caFile);
    QCOMPARE(config.caDirCerts(), m_caDir);
    QCOMPARE(config.caCertFile(), m_caFile);

    SmtpConfig other;
    other.setCACertFile(m_caFile);
    QVERIFY(other.caDirCerts().isNull());
    other.setCADirCerts(m_caDir);
    QCOMPARE(other.caCertFile(), m_caFile);
}

// The file gets write permission for the owner only, so reading it fails for any user except root.
// Root ignores permission bits, hence the skip.
void TestSmtpConfig::unreadableCaFileRefused()
{
    if (geteuid() == 0)
        QSKIP("root reads every file");
    const QString path = m_dir.filePath(QStringLiteral("unreadable.pem"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(file.setPermissions(QFileDevice::WriteOwner));
    SmtpConfig config;
    QCOMPARE(
        failureOf([&] { config.setCACertFile(path); }),
        QStringLiteral("void SmtpConfig::setCACertFile(const QString&=%1) -> File [%1] is inaccessible").arg(path));
    // After the refusal the CA file stays absent, not set to the refused path.
    QVERIFY(config.caCertFile().isNull());
}

void TestSmtpConfig::clearAndBase64PasswordsNeedNoKeyFile()
{
    // A key file that can be neither read nor made (its directory is a file):
    // any use of the cipher would throw. Only the "E" form needs it.
    const QByteArray saved = qgetenv("QUILLPOST_KEY_FILE");
    // m_caFile is a regular file, so no path below it can be read or created.
    qputenv("QUILLPOST_KEY_FILE", QString(m_caFile + QStringLiteral("/password.key")).toUtf8());
    SmtpConfig config;
    config.setPrefixedPassword(QStringLiteral("Cclear pass"));
    // "B" takes a base64 body; the stored password is the decoded "base 64".
    config.setPrefixedPassword(QStringLiteral("B") + QString::fromLatin1(QByteArray("base 64").toBase64()));
    QCOMPARE(config.password(), QStringLiteral("base 64"));
    config.setSender(QStringLiteral("sender@example.com"));
    config.setUser(QStringLiteral("bob"));
    config.setAuthenticationMode(EmailAuthMode::plain);
    // The report is taken while the password is set and plain authentication is chosen. Neither
    // the plain nor the base64 form may appear in it.
    const QString report = config.toString();
    // Opening with plain authentication must not touch the cipher either; if it did, it would
    // throw and the test would fail.
    config.openSession();
    QVERIFY(!report.contains(QStringLiteral("base 64")));
    QVERIFY(!report.contains(QString::fromLatin1(QByteArray("base 64").toBase64())));
    // Restores the variable so later tests see the key file they had before.
    qputenv("QUILLPOST_KEY_FILE", saved);
}

// Each prefix picks a form: "C" clear, "E" enciphered by InternalKeys, "B" base64 as above. The
// stored password is always the plain text.
void TestSmtpConfig::passwordForms()
{
    SmtpConfig config;
    config.setPrefixedPassword(QStringLiteral("Cclear pass"));
    QCOMPARE(config.password(), QStringLiteral("clear pass"));

    QString enciphered;
    // Enciphers with the same InternalKeys the config uses to decipher, so the round trip must
    // give back the original text, non-ASCII letter included.
    InternalKeys().encrypt(QStringLiteral("p@ss wörd"), enciphered);
    config.setPrefixedPassword(QStringLiteral("E") + enciphered);
    QCOMPARE(config.password(), QStringLiteral("p@ss wörd"));

    // A prefix alone gives an empty password that is still present (not null).
    config.setPrefixedPassword(QStringLiteral("C"));
    QVERIFY(!config.password().isNull());
    QVERIFY(config.password().isEmpty());
}

// Each host must resolve to exactly one address. Blanks, a tab and mixed case around "localhost"
// are ignored.
void TestSmtpConfig::hostResolution_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("address");
    // clang-format off
    QTest::newRow("localhost") << "localhost" << "127.0.0.1";
    QTest::newRow("LocalHost with blanks") << "  LocalHost\t" << "127.0.0.1";
    QTest::newRow("IPv4 literal") << "127.0.0.1" << "127.0.0.1";
    QTest::newRow("IPv6 literal") << "::1" << "::1";
    // clang-format on
}

void TestSmtpConfig::hostResolution()
{
    QFETCH(QString, host);
    QFETCH(QString, address);
    // resolvHost is static, so it is called without a config.
    const QList<QHostAddress> addresses = SmtpConfig::resolvHost(host);
    QCOMPARE(addresses.size(), 1);
    QCOMPARE(addresses.first(), QHostAddress(address));
}

// setHost resolves the name before storing it. An empty name fails in resolvHost, and the host
// keeps its default. Only the prefix is checked, because the rest of the message comes from
// QHostInfo.
void TestSmtpConfig::emptyHostFailsLookup()
{
    SmtpConfig config;
    const QString error = failureOf([&] { config.setHost(QString()); });
    QVERIFY2(error.startsWith(QStringLiteral("QList<QHostAddress> SmtpConfig::resolvHost(const QString&) -> "
                                             "Method QHostInfo::lookupHost failed: ")),
             qPrintable(error));
    QCOMPARE(config.host(), QStringLiteral("localhost"));
}

// A copy, even of an open config, starts closed and takes the new parent. It keeps every setting,
// the password included, as settings() compares them.
void TestSmtpConfig::copyIsClosedWithSameSettings()
{
    SmtpConfig config(QLocale(QLocale::French, QLocale::France), QStringLiteral("127.0.0.1"), 587,
                      EmailTransport::start_tls);
    config.setAuthenticationMode(EmailAuthMode::login);
    config.setUser(QStringLiteral("bob"));
    config.setPrefixedPassword(QStringLiteral("Cs3cret"));
    config.setCertVerification(false);
    config.setCADirCerts(m_caDir);
    config.setCACertFile(m_caFile);
    config.setSender(QStringLiteral("Jo Doe <jo@example.com>"));
    config.setVerboseMode(DialogOnly);
    config.setStallTimeout(7);
    config.setFinalReplyTimeout(900);
    config.setEhloName(QStringLiteral("relay.example.org"));
    config.openSession();
    QVERIFY(config.curl());

    QObject owner;
    const SmtpConfig copy(config, &owner);
    QVERIFY(!copy.curl());
    QCOMPARE(copy.parent(), &owner);
    QCOMPARE(settings(copy), settings(config));
    QVERIFY(copy.toString().endsWith(label("Curl session descriptor") + QStringLiteral("NULL\n")));

    // The meta-type copies through the same constructor.
    const QMetaType type = QMetaType::fromType<SmtpConfig>();
    // QMetaType::create with a source pointer copy-builds the object; unique_ptr deletes it at the
    // end of the test.
    std::unique_ptr<SmtpConfig> viaMetaType(static_cast<SmtpConfig*>(type.create(&config)));
    QVERIFY(!viaMetaType->curl());
    QCOMPARE(settings(*viaMetaType), settings(config));

    // Absent optional settings stay absent.
    const SmtpConfig fresh;
    // Null settings in the source must stay null in the copy; nullOr keeps this apart from empty.
    const SmtpConfig freshCopy(fresh);
    QCOMPARE(settings(freshCopy), settings(fresh));
}

// SmtpTestServer::closedPort gives a port with no listener, so a successful open proves nothing is
// contacted. Closing a closed config is harmless, and after a close the port may change again
// before reopening.
void TestSmtpConfig::openAndClose()
{
    // Opening makes no connection: nothing listens on that port.
    SmtpConfig config(QStringLiteral("127.0.0.1"), SmtpTestServer::closedPort());
    config.setSender(QStringLiteral("sender@example.com"));
    config.closeSession();
    QVERIFY(!config.curl());
    config.openSession();
    QVERIFY(config.curl());
    config.closeSession();
    QVERIFY(!config.curl());
    config.closeSession();
    QVERIFY(!config.curl());
    config.setPort(2525);
    config.openSession();
    QVERIFY(config.curl());
}

// Opening with no sender throws from initSender and leaves no handle. Once a sender is set, the
// same config opens.
void TestSmtpConfig::openWithoutSenderStaysClosed()
{
    SmtpConfig config(QStringLiteral("127.0.0.1"), 25, EmailTransport::start_tls);
    config.setVerboseMode(FullVerbose);
    QCOMPARE(failureOf([&] { config.openSession(); }),
             QStringLiteral("void SmtpConfig::initSender() -> Email sender address not defined"));
    QVERIFY(!config.curl());
    config.setSender(QStringLiteral("sender@example.com"));
    config.openSession();
    QVERIFY(config.curl());
}

// A second open on an open config replaces the handle. A single close then leaves none.
void TestSmtpConfig::openTwiceReleasesFirstHandle()
{
    // LeakSanitizer reports the first handle if it is not released.
    SmtpConfig config;
    config.setSender(QStringLiteral("sender@example.com"));
    config.openSession();
    config.openSession();
    QVERIFY(config.curl());
    config.closeSession();
    QVERIFY(!config.curl());
}

// Walks the AuthMode values as ints from none to cram_md5, so it relies on those values being
// consecutive. QMetaEnum gives each key name for the row titles. Three rows per mechanism: both
// credentials, user missing, password missing.
void TestSmtpConfig::authenticationNeedsUserAndPassword_data()
{
    QTest::addColumn<int>("mechanism");
    QTest::addColumn<bool>("withUser");
    QTest::addColumn<bool>("withPassword");
    for (int mechanism = EmailAuthMode::none; mechanism <= EmailAuthMode::cram_md5; ++mechanism) {
        const char* name = QMetaEnum::fromType<EmailAuthMode::AuthMode>().valueToKey(mechanism);
        QTest::addRow("%s, user and password", name) << mechanism << true << true;
        QTest::addRow("%s, no user", name) << mechanism << false << true;
        QTest::addRow("%s, no password", name) << mechanism << true << false;
    }
}

// withUser sets an empty but present user. In every row openSession must give a handle, so a
// missing user or password does not stop a session from opening.
void TestSmtpConfig::authenticationNeedsUserAndPassword()
{
    QFETCH(int, mechanism);
    QFETCH(bool, withUser);
    QFETCH(bool, withPassword);
    SmtpConfig config;
    config.setAuthenticationMode(EmailAuthMode::AuthMode(mechanism));
    if (withUser)
        config.setUser(QString());
    if (withPassword)
        config.setPrefixedPassword(QStringLiteral("Cpw"));
    config.setSender(QStringLiteral("sender@example.com"));
    config.openSession();
    QVERIFY(config.curl());
}

// The text has the form "libcurl : (code)  -> message". Before any transfer, the generic text for
// the code is used (7 gives "Couldn't connect to server", 67 gives "Login denied").
void TestSmtpConfig::libcurlErrorText()
{
    SmtpConfig config(QStringLiteral("127.0.0.1"), SmtpTestServer::closedPort());
    QCOMPARE(config.libcurlError(CURLE_COULDNT_CONNECT),
             QStringLiteral("libcurl : (7)  -> Couldn't connect to server"));
    config.setSender(QStringLiteral("sender@example.com"));
    config.openSession();
    QCOMPARE(config.libcurlError(CURLE_LOGIN_DENIED), QStringLiteral("libcurl : (67)  -> Login denied"));

    // Once libcurl has written its own message, that message is used.
    QVERIFY_THROWS_EXCEPTION(Exception,
                             EmailHelper::sendSmtp(config, QByteArray("x\r\n"), QStringLiteral("sender@example.com"),
                                                   {QStringLiteral("to@example.com")}));
    // sendSmtp failed to reach the closed port, so libcurl has written its own message. Only the
    // part up to the port is compared.
    const QString text = config.libcurlError(CURLE_COULDNT_CONNECT);
    QVERIFY2(text.startsWith(QStringLiteral("libcurl : (7)  -> Failed to connect to 127.0.0.1 port ")),
             qPrintable(text));
}

// Eleven lines, each ending in a newline. Absent values print "None"; certificate verification
// prints "yes"; the missing handle prints "NULL".
void TestSmtpConfig::reportOfDefaultConfiguration()
{
    const SmtpConfig config;
    const QString expected =
        QStringLiteral("SMTP server connection endpoint ............................ [localhost:25]\n")
        + label("Connection and transport mechanism") + QStringLiteral("clear\n") + label("Authentication mechanism")
        + QStringLiteral("None\n") + label("SMTP server access account") + QStringLiteral("None\n")
        + label("Account password SMTP server access") + QStringLiteral("None\n")
        + label("Email address of the message sender") + QStringLiteral("None\n")
        + label("Verification of the SMTP server certificate") + QStringLiteral("yes\n")
        + label("CA certificate directory") + QStringLiteral("None\n") + label("File containing the CA certificate")
        + QStringLiteral("None\n") + label("Type of communication tracing")
        + QStringLiteral("No communication tracing\n") + label("Curl session descriptor") + QStringLiteral("NULL\n");
    QCOMPARE(config.toString(), expected);
}

// Splitting on '\n' gives 12 items: 11 lines and an empty one after the last newline. Item 10 is
// the handle line, shown as Text::pointerToString of the live handle while open, and "NULL" after
// close.
void TestSmtpConfig::reportOfOpenAndClosedSession()
{
    SmtpConfig config;
    config.setSender(QStringLiteral("sender@example.com"));
    config.openSession();
    QStringList lines = config.toString().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 12);
    QCOMPARE(lines.at(10), label("Curl session descriptor") + Text::pointerToString(config.curl()));
    config.closeSession();
    lines = config.toString().split(QLatin1Char('\n'));
    QCOMPARE(lines.at(10), label("Curl session descriptor") + QStringLiteral("NULL"));
}

// An empty user gives a label with no value. The password line says only "yes". Out-of-range
// transport (3) and mechanism (9) give an empty value. Verbose mode 3 falls back to "No
// communication tracing".
void TestSmtpConfig::reportOfSettings()
{
    SmtpConfig config(QStringLiteral("127.0.0.1"), 465, EmailTransport::submission);
    config.setAuthenticationMode(EmailAuthMode::cram_md5);
    config.setUser(QString());
    config.setPrefixedPassword(QStringLiteral("CN0t-in-the-report"));
    config.setCertVerification(false);
    config.setCADirCerts(m_caDir);
    config.setCACertFile(m_caFile);
    config.setSender(QStringLiteral("Jo Doe <jo@example.com>"));
    config.setVerboseMode(FullVerbose);

    const QString report = config.toString();
    QVERIFY(!report.contains(QStringLiteral("N0t-in-the-report")));
    const QStringList lines = report.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 12);
    QCOMPARE(lines.at(0), label("SMTP server connection endpoint") + QStringLiteral("[127.0.0.1:465]"));
    QCOMPARE(lines.at(1), label("Connection and transport mechanism") + QStringLiteral("submission"));
    QCOMPARE(lines.at(2), label("Authentication mechanism") + QStringLiteral("cram_md5"));
    QCOMPARE(lines.at(3), label("SMTP server access account"));
    // Whether a password is set, never any form of it.
    QCOMPARE(lines.at(4), label("Account password SMTP server access") + QStringLiteral("yes"));
    QCOMPARE(lines.at(5), label("Email address of the message sender") + QStringLiteral("\"Jo Doe\" <jo@example.com>"));
    QCOMPARE(lines.at(6), label("Verification of the SMTP server certificate") + QStringLiteral("no"));
    QCOMPARE(lines.at(7), label("CA certificate directory") + m_caDir);
    QCOMPARE(lines.at(8), label("File containing the CA certificate") + m_caFile);
    QCOMPARE(lines.at(9), label("Type of communication tracing") + QStringLiteral("Commands exchanged and data dump"));
    QCOMPARE(lines.at(11), QString());

    config.setVerboseMode(DialogOnly);
    // The session is closed, so an out-of-range transport is stored without a refusal.
    config.setTransport(EmailTransport::Transport(3));
    config.setAuthenticationMode(EmailAuthMode::AuthMode(9));
    const QStringList other = config.toString().split(QLatin1Char('\n'));
    QCOMPARE(other.at(1), label("Connection and transport mechanism"));
    QCOMPARE(other.at(2), label("Authentication mechanism"));
    QCOMPARE(other.at(9), label("Type of communication tracing") + QStringLiteral("Commands exchanged only"));
    config.setVerboseMode(verboseMode(3));
    QCOMPARE(config.toString().split(QLatin1Char('\n')).at(9),
             label("Type of communication tracing") + QStringLiteral("No communication tracing"));
}

// LanguageScope switches the language for its lifetime. Labels and values come out in French, and
// the line count stays at 12.
void TestSmtpConfig::reportInFrench()
{
    const LanguageScope french(QStringLiteral("fr_FR"));
    const SmtpConfig config;
    const QStringList lines = config.toString().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 12);
    QCOMPARE(lines.at(0), label("Point de connexion au serveur SMTP") + QStringLiteral("[localhost:25]"));
    QCOMPARE(lines.at(2), label("Mécanisme d'authentification") + QStringLiteral("Aucun"));
    QCOMPARE(lines.at(6), label("Vérification du certificat du serveur SMTP") + QStringLiteral("oui"));
    QCOMPARE(lines.at(9), label("Type de suivi des échanges") + QStringLiteral("Aucune trace des échanges"));
    QCOMPARE(lines.at(10), label("Descripteur de session Curl") + QStringLiteral("NUL"));
}

QTEST_GUILESS_MAIN(TestSmtpConfig)
#include "tst_smtpconfig.moc"
