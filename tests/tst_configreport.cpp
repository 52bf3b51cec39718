/*
 * Tests the text report of the configuration object by writing a JSON configuration file into a
 * temporary directory, loading it with ResentConfig::load and comparing the toString output
 * against lines built with the same layout. Each test lays its own keys over a fixed base set in
 * loadConfig, so every load rewrites config.json at one path. The test slots run in the order they
 * are declared and share whatever the configuration singleton keeps from earlier loads, so the
 * minimal report has to precede the tests that set optional keys. Other tests cover the wait line,
 * French labels under a LanguageScope, wrapping of a long address list, and the hiding of
 * passwords, OAuth secrets and token-command arguments.
 */
#include <ResentConfig.h>

#include <InternalKeys.h>

#include <LanguageScope.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Label, a blank, dots up to column 80, a blank, the value.
QString line(const QString& label, const QString& value)
{
    // The dot count is 80 minus the label length minus one, so the value always starts two columns
    // after column 80. For example, "Configuration file name" has 23 characters and gets 56 dots,
    // which puts its value at column 82.
    return label + QLatin1Char(' ') + QString(80 - label.size() - 1, QLatin1Char('.')) + QLatin1Char(' ') + value
        + QLatin1Char('\n');
}

// Splits a report into its lines, so tests can count them or index them.
QStringList linesOf(const QString& report)
{
    // Wrapped list values end their inner lines with "\r\n", so splitting on '\n' leaves a
    // trailing '\r' on those pieces and turns each continuation into its own element.
    QStringList lines = report.split(QLatin1Char('\n'));
    // A report that ends in '\n' would yield an empty last element, which would add one to every
    // line count that waitLine checks.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The value of the report line whose label starts with label.
QString valueOf(const QString& report, const QString& label)
{
    // Only the first line whose label matches is used.
    for (const QString& text : linesOf(report)) {
        // Requiring " ." after the label keeps a shorter label from matching a longer one that
        // begins with the same words.
        if (text.startsWith(label + QLatin1String(" ."))) {
            // The dots are contiguous, so the first ". " found after the label is the last dot
            // followed by its blank. The value therefore starts two characters later.
            const qsizetype dots = text.indexOf(QLatin1String(". "), label.size());
            return dots < 0 ? QString() : text.mid(dots + 2);
        }
    }
    // This sentinel is distinct from an empty value, so a missing line fails a comparison instead
    // of passing as empty.
    return QStringLiteral("<no such line>");
}

// Shared by the minimal, full, password and OAuth checks, which all look up this one English
// label.
const QString PasswordLabel = QStringLiteral("Password for the SMTP server account");

} // namespace

// The configuration report of the configuration singleton, loaded from real
// files. The singleton keeps an address list or an optional setting that a
// later file leaves out, so the report that shows them absent comes first.
class TestConfigReport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs this once, before any test slot, to prepare the temporary tree and the language.
    void initTestCase();

    // Must run first: no file has set the optional settings yet.
    void minimalReport();

    // Data functions supply the rows for the slot of the same name, which runs once per row.
    void waitLine_data();
    void waitLine();
    void fullReport();
    void frenchReport();
    void longListWraps();
    void passwordLine_data();
    void passwordLine();
    void oauthLines_data();
    void oauthLines();

private:
    // With no changes, the file holds only the base keys, which is what the minimal report shows.
    QString load(const QJsonObject& changes = {});
    // Returns the loaded object, so a caller can switch the language before rendering it.
    std::unique_ptr<ResentConfig> loadConfig(const QJsonObject& changes);
    // Every key of the file set, the password in clear form.
    QJsonObject everything() const;
    // Every path in the configuration files and in the expected reports resolves under the
    // temporary directory.
    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Holds config.json, the directories made by initTestCase and the key-file path. QTemporaryDir
    // removes it when the test object is destroyed.
    QTemporaryDir m_dir;
};

void TestConfigReport::initTestCase()
{
    // Every later path is built from this directory, so the tests cannot run without it.
    QVERIFY(m_dir.isValid());
    // The key file of the enciphered password form is pointed into the temporary tree through this
    // environment variable, before any password is enciphered or loaded.
    qputenv("QUILLPOST_KEY_FILE", path(QStringLiteral("key/password.key")).toUtf8());
    // The expected English labels and values depend on this default language.
    LanguageScope::use(QStringLiteral("en_US"));
    // The source, CA and failed directories exist so that the paths named in the configuration
    // files point to real directories.
    QVERIFY(QDir().mkpath(path(QStringLiteral("source"))));
    QVERIFY(QDir().mkpath(path(QStringLiteral("ca"))));
    QVERIFY(QDir().mkpath(path(QStringLiteral("failed"))));
    // The CA file holds only the begin and end markers of a PEM certificate, with no body.
    QFile ca(path(QStringLiteral("ca/ca.pem")));
    QVERIFY(ca.open(QIODevice::WriteOnly));
    ca.write("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
}

// Renders the report right after loading, in whatever language is current.
QString TestConfigReport::load(const QJsonObject& changes)
{
    return loadConfig(changes)->toString();
}

std::unique_ptr<ResentConfig> TestConfigReport::loadConfig(const QJsonObject& changes)
{
    // The base keys every file carries: a source directory, single-pass mode, an SMTP endpoint and
    // transport, two authors and one primary recipient.
    QJsonObject root{
        {QStringLiteral("source"), path(QStringLiteral("source"))},
        {QStringLiteral("oneShot"), true},
        {QStringLiteral("smtpHost"), QStringLiteral("smtp.example.com")},
        {QStringLiteral("smtpPort"), 587},
        {QStringLiteral("smtpTransport"), QStringLiteral("start_tls")},
        {QStringLiteral("resentFrom"), QStringLiteral("First Author <first@example.org>, second@example.org")},
        {QStringLiteral("resentTo"), QStringLiteral("to@example.net")},
    };
    // QJsonObject::insert replaces an existing key, so a change overrides its base value, as
    // smtpTransport and oneShot do in everything().
    for (auto it = changes.begin(); it != changes.end(); ++it)
        root.insert(it.key(), it.value());
    // Truncating drops any longer content from the previous test's file at the same path.
    QFile file(path(QStringLiteral("config.json")));
    // qFatal aborts the whole test run, not only the current test, when the file cannot be
    // written.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("Cannot write %s", qPrintable(file.fileName()));
    file.write(QJsonDocument(root).toJson());
    file.close();
    // The file is closed first, so the full JSON is on disk when the loader reads it.
    return ResentConfig::load(file.fileName());
}

// Every value differs from its default in the minimal report, so each line of the full report
// shows a change. ownDomains mixes upper case, a trailing dot, a non-ASCII name and a duplicate to
// exercise normalisation.
QJsonObject TestConfigReport::everything() const
{
    return QJsonObject{
        {QStringLiteral("oneShot"), false},
        {QStringLiteral("waitingTime"), 2},
        {QStringLiteral("recursive"), true},
        {QStringLiteral("delete"), true},
        {QStringLiteral("minFileAge"), 10},
        {QStringLiteral("immediatePickup"), true},
        {QStringLiteral("failedDir"), path(QStringLiteral("failed"))},
        {QStringLiteral("metricsFile"), path(QStringLiteral("quillpost.prom"))},
        {QStringLiteral("smtpSessions"), 4},
        {QStringLiteral("maxMessagesPerMinute"), 30},
        {QStringLiteral("maxRetryHours"), 72},
        {QStringLiteral("smtpSender"), QStringLiteral("Sender <sender@example.org>")},
        {QStringLiteral("resentReplyTo"), QStringLiteral("reply@example.org")},
        {QStringLiteral("resentCc"), QStringLiteral("Copy One <cc1@example.net>, cc2@example.net")},
        {QStringLiteral("resentBcc"), QStringLiteral("bcc@example.net")},
        {QStringLiteral("smtpTransport"), QStringLiteral("submission")},
        {QStringLiteral("smtpAuthentication"), QStringLiteral("crammd5")},
        {QStringLiteral("smtpUser"), QStringLiteral("account")},
        {QStringLiteral("smtpPassword"), QStringLiteral("Cs3cret-Pa55word")},
        {QStringLiteral("CACertsDir"), path(QStringLiteral("ca"))},
        {QStringLiteral("CACertFile"), path(QStringLiteral("ca/ca.pem"))},
        {QStringLiteral("verbose"), QStringLiteral("commands")},
        {QStringLiteral("fromRewrite"), QStringLiteral("dmarc")},
        {QStringLiteral("fromRewriteStyle"), QStringLiteral("wrap")},
        {QStringLiteral("ownDomains"), QStringLiteral("Example.ORG., bücher.example, example.org")},
        {QStringLiteral("dnsServer"), QStringLiteral("[::1]:5353")},
    };
}

// The expected text is the whole report, line for line and in order, so any added, removed or
// reordered line fails the test.
void TestConfigReport::minimalReport()
{
    // Must run before any load that sets optional keys, because the singleton keeps values that a
    // later file leaves out.
    const QString report = load();
    const QString expected = line(QStringLiteral("Configuration file name"), path(QStringLiteral("config.json")))
        + line(QStringLiteral("Root directory for emails source"), path(QStringLiteral("source")))
        + line(QStringLiteral("Recursive search for EML files"), QStringLiteral("No"))
        + line(QStringLiteral("Single pass (no loop)"), QStringLiteral("Yes"))
        + line(QStringLiteral("Delete emails after sending"), QStringLiteral("No"))
        + line(QStringLiteral("Minimum age of a file before sending (seconds)"), QStringLiteral("0"))
        + line(QStringLiteral("Immediate pickup of new EML files"), QStringLiteral("No"))
        + line(QStringLiteral("Directory for refused emails"), QStringLiteral("None"))
        + line(QStringLiteral("Metrics file (Prometheus)"), QStringLiteral("None"))
        + line(QStringLiteral("SMTP sessions at once"), QStringLiteral("1"))
        + line(QStringLiteral("Maximum messages per minute, all sessions"), QStringLiteral("None"))
        + line(QStringLiteral("Lifetime of a message refused for now (hours)"), QStringLiteral("None"))
        + line(QStringLiteral("SMTP server connection endpoint"), QStringLiteral("[smtp.example.com:587]"))
        // No sender list: the first author, in full form.
        + line(QStringLiteral("New email sender"), QStringLiteral("\"First Author\" <first@example.org>"))
        + line(QStringLiteral("Email transport protocol"), QStringLiteral("start_tls"))
        + line(QStringLiteral("SMTP server authentication mode"), QStringLiteral("none"))
        + line(QStringLiteral("Username for the SMTP server account"), QStringLiteral("None"))
        + line(PasswordLabel, QStringLiteral("None"))
        + line(QStringLiteral("List of sender email addresses"), QStringLiteral("None"))
        + line(QStringLiteral("List of author email addresses"),
               QStringLiteral("First Author <first@example.org>, <second@example.org>"))
        + line(QStringLiteral("Email addresses for replies"), QStringLiteral("None"))
        + line(QStringLiteral("Email addresses for primary recipients"), QStringLiteral("<to@example.net>"))
        + line(QStringLiteral("Email addresses for carbon copy (CC) recipients"), QStringLiteral("None"))
        + line(QStringLiteral("Email addresses for blind carbon copy (BCC) recipients"), QStringLiteral("None"))
        + line(QStringLiteral("Author's From rewritten (fromRewrite)"), QStringLiteral("never"))
        + line(QStringLiteral("Style of the rewrite (fromRewriteStyle)"), QStringLiteral("header"))
        // By default, the domains of the authors and senders configured.
        + line(QStringLiteral("Own domains (ownDomains)"), QStringLiteral("example.org"))
        + line(QStringLiteral("DNS server of the DMARC lookups"), QStringLiteral("the system's resolver"))
        + line(QStringLiteral("Verification of the SMTP server certificate"), QStringLiteral("Yes"))
        + line(QStringLiteral("Directory for CA certificate files"), QStringLiteral("None"))
        + line(QStringLiteral("CA certificate file"), QStringLiteral("None"))
        + line(QStringLiteral("Type of communication tracing"), QStringLiteral("No communication tracing"));
    // A single comparison of the whole string also checks the column layout of every line.
    QCOMPARE(report, expected);
}

// With oneShot true the wait line is absent even when waitingTime is set. Without waitingTime a
// looping configuration reports 5 minutes, and a value of 1 takes the singular "minute".
void TestConfigReport::waitLine_data()
{
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<QString>("wait"); // empty: no wait line
    QTest::newRow("single pass") << QJsonObject{{QStringLiteral("waitingTime"), 2}} << QString();
    QTest::newRow("1 minute") << QJsonObject{{QStringLiteral("oneShot"), false}, {QStringLiteral("waitingTime"), 1}}
                              << "1 minute";
    QTest::newRow("2 minutes") << QJsonObject{{QStringLiteral("oneShot"), false}, {QStringLiteral("waitingTime"), 2}}
                               << "2 minutes";
    QTest::newRow("60 minutes") << QJsonObject{{QStringLiteral("oneShot"), false}, {QStringLiteral("waitingTime"), 60}}
                                << "60 minutes";
    QTest::newRow("default of 5") << QJsonObject{{QStringLiteral("oneShot"), false}} << "5 minutes";
}

// The minimal report has 32 lines, and the wait line makes it 33. None of these rows sets an
// optional key, so the line counts do not change after minimalReport.
void TestConfigReport::waitLine()
{
    QFETCH(QJsonObject, changes);
    QFETCH(QString, wait);
    const QStringList lines = linesOf(load(changes));
    QCOMPARE(lines.size(), wait.isEmpty() ? 32 : 33);
    // Index 3 is the fourth line, the single-pass one. The wait line, when present, comes right
    // after it, at index 4.
    QVERIFY(lines.at(3).startsWith(QLatin1String("Single pass (no loop) ")));
    // linesOf dropped the newline, so it is added back to compare with the output of line().
    const QString next = lines.at(4) + QLatin1Char('\n');
    if (wait.isEmpty())
        QCOMPARE(next, line(QStringLiteral("Delete emails after sending"), QStringLiteral("No")));
    else
        QCOMPARE(next, line(QStringLiteral("Wait time at the end of a loop execution"), wait));
}

// Runs after waitLine and before the tests that depend on keys it sets.
void TestConfigReport::fullReport()
{
    // The mixed-case "crammd5" is expected back as "cram_md5", and the clear password appears only
    // as "Yes".
    const QString report = load(everything());
    // The expected service name, "config", is the base name of config.json. The sender is shown
    // with its display name quoted on the "New email sender" line but unquoted in the sender list.
    // The own domains are lower-cased, lose the trailing dot and the duplicate, and the non-ASCII
    // name appears in its xn-- form.
    const QString expected = line(QStringLiteral("Configuration file name"), path(QStringLiteral("config.json")))
        + line(QStringLiteral("Root directory for emails source"), path(QStringLiteral("source")))
        + line(QStringLiteral("Recursive search for EML files"), QStringLiteral("Yes"))
        + line(QStringLiteral("Single pass (no loop)"), QStringLiteral("No"))
        + line(QStringLiteral("Wait time at the end of a loop execution"), QStringLiteral("2 minutes"))
        + line(QStringLiteral("Delete emails after sending"), QStringLiteral("Yes"))
        + line(QStringLiteral("Minimum age of a file before sending (seconds)"), QStringLiteral("10"))
        + line(QStringLiteral("Immediate pickup of new EML files"), QStringLiteral("Yes"))
        + line(QStringLiteral("Directory for refused emails"), path(QStringLiteral("failed")))
        + line(QStringLiteral("Metrics file (Prometheus)"), path(QStringLiteral("quillpost.prom")))
        + line(QStringLiteral("Service name (metrics label)"), QStringLiteral("config"))
        + line(QStringLiteral("SMTP sessions at once"), QStringLiteral("4"))
        + line(QStringLiteral("Maximum messages per minute, all sessions"), QStringLiteral("30"))
        + line(QStringLiteral("Lifetime of a message refused for now (hours)"), QStringLiteral("72"))
        + line(QStringLiteral("SMTP server connection endpoint"), QStringLiteral("[smtp.example.com:587]"))
        + line(QStringLiteral("New email sender"), QStringLiteral("\"Sender\" <sender@example.org>"))
        + line(QStringLiteral("Email transport protocol"), QStringLiteral("submission"))
        + line(QStringLiteral("SMTP server authentication mode"), QStringLiteral("cram_md5"))
        + line(QStringLiteral("Username for the SMTP server account"), QStringLiteral("account"))
        + line(PasswordLabel, QStringLiteral("Yes"))
        + line(QStringLiteral("List of sender email addresses"), QStringLiteral("Sender <sender@example.org>"))
        + line(QStringLiteral("List of author email addresses"),
               QStringLiteral("First Author <first@example.org>, <second@example.org>"))
        + line(QStringLiteral("Email addresses for replies"), QStringLiteral("<reply@example.org>"))
        + line(QStringLiteral("Email addresses for primary recipients"), QStringLiteral("<to@example.net>"))
        + line(QStringLiteral("Email addresses for carbon copy (CC) recipients"),
               QStringLiteral("Copy One <cc1@example.net>, <cc2@example.net>"))
        + line(QStringLiteral("Email addresses for blind carbon copy (BCC) recipients"),
               QStringLiteral("<bcc@example.net>"))
        + line(QStringLiteral("Author's From rewritten (fromRewrite)"), QStringLiteral("dmarc"))
        + line(QStringLiteral("Style of the rewrite (fromRewriteStyle)"), QStringLiteral("wrap"))
        + line(QStringLiteral("Own domains (ownDomains)"), QStringLiteral("example.org, xn--bcher-kva.example"))
        + line(QStringLiteral("DNS server of the DMARC lookups"), QStringLiteral("[::1]:5353"))
        + line(QStringLiteral("Verification of the SMTP server certificate"), QStringLiteral("Yes"))
        + line(QStringLiteral("Directory for CA certificate files"), path(QStringLiteral("ca")))
        + line(QStringLiteral("CA certificate file"), path(QStringLiteral("ca/ca.pem")))
        + line(QStringLiteral("Type of communication tracing"), QStringLiteral("Commands exchanged only"));
    QCOMPARE(report, expected);
}

// Loads the file while the language is still English, then renders it under French, so the labels
// follow the language at rendering time.
void TestConfigReport::frenchReport()
{
    QJsonObject changes = everything();
    changes.insert(QStringLiteral("waitingTime"), 1);
    changes.insert(QStringLiteral("delete"), false);
    changes.insert(QStringLiteral("recursive"), false);
    // The blanks and upper case in " ALL " are expected to map to the French label for commands
    // plus data dump.
    changes.insert(QStringLiteral("verbose"), QStringLiteral(" ALL "));
    const std::unique_ptr<ResentConfig> config = loadConfig(changes);
    // The report is built while this object is alive.
    const LanguageScope french(QStringLiteral("fr_FR"));
    const QString report = config->toString();
    const QString label = QStringLiteral("Mot de passe du compte d'accès au serveur SMTP");
    const QString expected =
        line(QStringLiteral("Nom du fichier de configuration"), path(QStringLiteral("config.json")))
        + line(QStringLiteral("Répertoire racine des courriels source"), path(QStringLiteral("source")))
        + line(QStringLiteral("Parcours récursif de recherche des fichiers EML"), QStringLiteral("Non"))
        + line(QStringLiteral("Lecture unique (pas de boucle)"), QStringLiteral("Non"))
        + line(QStringLiteral("Délai d'attente à la fin de l'exécution d'un boucle"), QStringLiteral("1 minute"))
        + line(QStringLiteral("Suppression après envoi des courriels"), QStringLiteral("Non"))
        + line(QStringLiteral("Âge minimal d'un fichier avant son envoi (secondes)"), QStringLiteral("10"))
        + line(QStringLiteral("Prise en charge immédiate des nouveaux fichiers EML"), QStringLiteral("Oui"))
        + line(QStringLiteral("Répertoire des courriels refusés"), path(QStringLiteral("failed")))
        + line(QStringLiteral("Fichier des métriques (Prometheus)"), path(QStringLiteral("quillpost.prom")))
        + line(QStringLiteral("Nom du service (étiquette des métriques)"), QStringLiteral("config"))
        + line(QStringLiteral("Sessions SMTP simultanées"), QStringLiteral("4"))
        + line(QStringLiteral("Nombre maximal de messages par minute, toutes sessions"), QStringLiteral("30"))
        + line(QStringLiteral("Durée de vie d'un message refusé pour l'instant (heures)"), QStringLiteral("72"))
        + line(QStringLiteral("Point de connexion au serveur SMTP"), QStringLiteral("[smtp.example.com:587]"))
        + line(QStringLiteral("Nouvel émetteur des courriels"), QStringLiteral("\"Sender\" <sender@example.org>"))
        + line(QStringLiteral("Protocole de transport des courriels"), QStringLiteral("submission"))
        + line(QStringLiteral("Mode d'authentification au serveur SMTP"), QStringLiteral("cram_md5"))
        + line(QStringLiteral("Nom du compte d'accès au serveur SMTP"), QStringLiteral("account"))
        + line(label, QStringLiteral("Oui"))
        + line(QStringLiteral("Liste des adresses courriel émettrices"), QStringLiteral("Sender <sender@example.org>"))
        + line(QStringLiteral("Liste des adresses courriel des rédacteurs"),
               QStringLiteral("First Author <first@example.org>, <second@example.org>"))
        + line(QStringLiteral("Adresses courriel des destinataires de la réponse"),
               QStringLiteral("<reply@example.org>"))
        + line(QStringLiteral("Adresses courriel des destinataires pour action"), QStringLiteral("<to@example.net>"))
        + line(QStringLiteral("Adresses courriel des destinataires pour information"),
               QStringLiteral("Copy One <cc1@example.net>, <cc2@example.net>"))
        + line(QStringLiteral("Adresses courriel des destinataires en copie cachée"),
               QStringLiteral("<bcc@example.net>"))
        + line(QStringLiteral("From de l'auteur réécrit (fromRewrite)"), QStringLiteral("dmarc"))
        + line(QStringLiteral("Style de la réécriture (fromRewriteStyle)"), QStringLiteral("wrap"))
        + line(QStringLiteral("Domaines propres (ownDomains)"), QStringLiteral("example.org, xn--bcher-kva.example"))
        + line(QStringLiteral("Serveur DNS des recherches DMARC"), QStringLiteral("[::1]:5353"))
        + line(QStringLiteral("Vérification du certificat du serveur SMTP"), QStringLiteral("Oui"))
        + line(QStringLiteral("Répertoire des fichier de certificats CA"), path(QStringLiteral("ca")))
        + line(QStringLiteral("Fichier du certificat du CA"), path(QStringLiteral("ca/ca.pem")))
        + line(QStringLiteral("Type de suivi des échanges"), QStringLiteral("Commandes échangées et dump des données"));
    QCOMPARE(report, expected);
}

// Eight addresses of 20 columns each, with separators, are too long for one report line.
void TestConfigReport::longListWraps()
{
    QStringList addresses;
    for (int i = 1; i <= 8; ++i)
        addresses.append(QStringLiteral("user%1@example.org").arg(i, 2, 10, QLatin1Char('0')));
    QJsonObject changes = everything();
    changes.insert(QStringLiteral("resentTo"), addresses.join(QStringLiteral(", ")));
    const QString report = load(changes);

    // Each item is 20 columns wide; a line takes items while the count stays
    // below 120 - 34, and a continuation line counts its 34 blanks.
    const QString indent(34, QLatin1Char(' '));
    // Inner lines end with "\r\n" and each continuation starts with 34 blanks and then the ", "
    // separator. The lines hold four, three and one items, and only the last line ends with the
    // '\n' from line().
    const QString expected = line(QStringLiteral("Email addresses for primary recipients"),
                                  QStringLiteral("<user01@example.org>, <user02@example.org>, <user03@example.org>, "
                                                 "<user04@example.org>\r\n")
                                      + indent
                                      + QStringLiteral(", <user05@example.org>, <user06@example.org>, "
                                                       "<user07@example.org>\r\n")
                                      + indent + QStringLiteral(", <user08@example.org>"));
    // On failure, the whole report is printed so the wrapping can be seen.
    QVERIFY2(report.contains(expected), qPrintable(report));
    // The lines after it are untouched.
    QVERIFY(report.contains(expected
                            + line(QStringLiteral("Email addresses for carbon copy (CC) recipients"),
                                   QStringLiteral("Copy One <cc1@example.net>, <cc2@example.net>"))));
}

// The same password in the three prefixed forms the loader accepts: 'C' clear, 'B' base64 of its
// UTF-8 bytes, 'E' enciphered by InternalKeys into the string passed by reference.
void TestConfigReport::passwordLine_data()
{
    QTest::addColumn<QString>("prefixed");
    const QString clear = QStringLiteral("s3cret-Pa55word");
    QString enciphered;
    // Enciphering here relies on the key-file variable set in initTestCase, which runs before any
    // data function.
    InternalKeys keys;
    keys.encrypt(clear, enciphered);
    QTest::newRow("clear form") << QLatin1Char('C') + clear;
    QTest::newRow("base64 form") << QLatin1Char('B') + QString::fromLatin1(clear.toUtf8().toBase64());
    QTest::newRow("enciphered form") << QLatin1Char('E') + enciphered;
}

// Only smtpPassword is set, so the base keys apply. The authentication mode is left unset, yet the
// password line is still expected to say "Yes".
void TestConfigReport::passwordLine()
{
    QFETCH(QString, prefixed);
    const QString clear = QStringLiteral("s3cret-Pa55word");
    const QString report = load({{QStringLiteral("smtpPassword"), prefixed}});
    QVERIFY(!report.contains(clear));
    QVERIFY(!report.contains(QString::fromLatin1(clear.toUtf8().toBase64())));
    // mid(1) drops the form letter, so this checks that neither the enciphered text nor the base64
    // text leaks. For the clear row it repeats the first check.
    QVERIFY(!report.contains(prefixed.mid(1)));
    // Whether a password is set, never any form of it.
    QCOMPARE(valueOf(report, PasswordLabel), QStringLiteral("Yes"));
}

// The main function runs the slots in their declared order. The moc output is included because the
// Q_OBJECT class is declared in this file. The member definitions that follow are valid since the
// class already declares them.
QTEST_GUILESS_MAIN(TestConfigReport)
#include "tst_configreport.moc"

void TestConfigReport::oauthLines_data()
{
    // Each row renders in its own language and gives the exact text expected right after the
    // password line.
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<QString>("lines"); // after the password's

    const QString secret = QStringLiteral("cl1ent-S3cret-value");
    const QString refresh = QStringLiteral("r3fresh-T0ken-value");
    // Client credentials: a token URL whose path and query must stay hidden, a client id, a
    // clear-form secret and a scope.
    const QJsonObject endpoint{
        {QStringLiteral("smtpAuthentication"), QStringLiteral("xoauth2")},
        {QStringLiteral("smtpUser"), QStringLiteral("archive@example.org")},
        {QStringLiteral("oauthTokenUrl"), QStringLiteral("https://login.example.org/tenant/oauth2/v2.0/token?x=1")},
        {QStringLiteral("oauthClientId"), QStringLiteral("0b1c-client")},
        {QStringLiteral("oauthClientSecret"), QLatin1Char('C') + secret},
        {QStringLiteral("oauthScope"), QStringLiteral("https://outlook.office365.com/.default")}};
    // Starts from the endpoint row, adds a base64-form refresh token and removes the secret and
    // the scope. The grant is then expected as a refresh token, and the secret and scope lines as
    // "Aucun".
    QJsonObject refreshing = endpoint;
    refreshing.insert(QStringLiteral("oauthRefreshToken"),
                      QLatin1Char('B') + QString::fromLatin1(refresh.toUtf8().toBase64()));
    refreshing.remove(QStringLiteral("oauthClientSecret"));
    refreshing.remove(QStringLiteral("oauthScope"));
    // A token command given as an array whose second argument carries the secret text.
    const QJsonObject command{
        {QStringLiteral("smtpAuthentication"), QStringLiteral("oauthbearer")},
        {QStringLiteral("smtpUser"), QStringLiteral("archive@example.org")},
        {QStringLiteral("oauthTokenCommand"),
         QJsonArray{QStringLiteral("/usr/bin/token-helper"), QStringLiteral("--secret=") + secret}}};

    // Only the host of the token URL is shown, and the client secret appears only as "Yes".
    QTest::newRow("client credentials") << "en_US" << endpoint
                                        << line(QStringLiteral("OAuth grant"), QStringLiteral("client credentials"))
            + line(QStringLiteral("OAuth token endpoint host"), QStringLiteral("login.example.org"))
            + line(QStringLiteral("OAuth client identifier"), QStringLiteral("0b1c-client"))
            + line(QStringLiteral("OAuth client secret"), QStringLiteral("Yes"))
            + line(QStringLiteral("OAuth scope"), QStringLiteral("https://outlook.office365.com/.default"));
    QTest::newRow("refresh token, in French")
        << "fr_FR" << refreshing
        << line(QStringLiteral("Type d'autorisation OAuth"), QStringLiteral("jeton de rafraîchissement"))
            + line(QStringLiteral("Hôte du point de terminaison des jetons OAuth"), QStringLiteral("login.example.org"))
            + line(QStringLiteral("Identifiant du client OAuth"), QStringLiteral("0b1c-client"))
            + line(QStringLiteral("Secret du client OAuth"), QStringLiteral("Aucun"))
            + line(QStringLiteral("Portée OAuth"), QStringLiteral("Aucun"));
    // The program, never its arguments, which may hold credentials.
    QTest::newRow("command") << "en_US" << command
                             << line(QStringLiteral("OAuth grant"), QStringLiteral("command"))
            + line(QStringLiteral("OAuth token command"), QStringLiteral("/usr/bin/token-helper"));
}

// As in frenchReport, the file is loaded before the language is switched, so only the rendering
// uses the row's language.
void TestConfigReport::oauthLines()
{
    QFETCH(QString, lang);
    QFETCH(QJsonObject, changes);
    QFETCH(QString, lines);

    const std::unique_ptr<ResentConfig> config = loadConfig(changes);
    const LanguageScope language(lang);
    const QString report = config->toString();
    // The expected password line is "None", or "Aucun" in French, and the OAuth lines must follow
    // it directly.
    const QString password = lang == QLatin1String("fr_FR")
        ? line(QStringLiteral("Mot de passe du compte d'accès au serveur SMTP"), QStringLiteral("Aucun"))
        : line(PasswordLabel, QStringLiteral("None"));
    QVERIFY2(report.contains(password + lines), qPrintable(report));
    // The client secret, the refresh token, the argument flag, the path segment and the query of
    // the token URL must all be absent from the report.
    for (const char* secret : {"cl1ent-S3cret-value", "r3fresh-T0ken-value", "--secret", "tenant", "x=1"})
        QVERIFY2(!report.contains(QLatin1String(secret)), secret);
    // The refresh token is also checked in its base64 form, the form it was given in for the
    // French row.
    QVERIFY(!report.contains(QString::fromLatin1(QByteArrayLiteral("r3fresh-T0ken-value").toBase64())));
}
