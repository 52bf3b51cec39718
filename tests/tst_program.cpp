/*
 * Runs the built program as a child process and checks its exit codes, standard output and
 * standard error against text rebuilt in this file: command-line handling, configuration checks,
 * single passes, looping cycles against an SmtpTestServer on loopback, and signals. The helpers in
 * the anonymous namespace rebuild the expected text with every varying part already replaced, and
 * masked() applies the same replacements to the real output, so the two can be compared exactly.
 * Each test gets its own ServiceFiles directory. Tests that deliver start the server first so that
 * its port can go into the configuration, then add the message, then run the program. initTestCase
 * must generate the certificates before the STARTTLS case hands them to its server.
 */
#include "NotifySocket.h"
#include "ProgramRunner.h"
#include "ServiceDir.h"
#include "SmtpTestServer.h"
#include "TestCertificates.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <csignal>

namespace {

// The program under test, set at build time through QUILLPOST_BIN; help() puts it in the usage
// line because that line names the program as it was invoked.
const QString Bin = QStringLiteral(QUILLPOST_BIN);
// Begins the first line each failed file leaves on standard error; sessionFailure() escapes it so
// its parentheses and colons match literally.
const QString CyclePrefix = QStringLiteral("void EmailResender::onTimeout() -> ");
// Fixed start of libcurl's failure text, with %1 for the numeric code. The text libcurl adds after
// the last arrow varies, so sessionFailure() matches the rest of that line loosely.
const QString DeliveryFailure =
    QStringLiteral("EmailHelper::sendSmtp(CURL*, const QByteArray&, const QString&, const QStringList&) -> "
                   "libcurl function curl_easy_perform(pCurl) failed: libcurl : (%1)  -> ");

// The timestamps change from run to run: they become "[en]" (English trace),
// "[fr]" (French, the notices in every language and the traces in French),
// the curl handle's address "0x", and the EHLO name, this host's, "#".
QString masked(const QString& text)
{
    // A 12-hour English timestamp at the start of a line, such as day/month numbers, a two-digit
    // year and an AM/PM time. The dot accepts whatever single character separates the seconds from
    // AM or PM, and any further text up to the closing bracket is accepted too.
    static const QRegularExpression english(
        QStringLiteral("^\\[\\d{1,2}/\\d{1,2}/\\d\\d \\d{1,2}:\\d\\d:\\d\\d.[AP]M [^\\]\\n]+\\] "),
        QRegularExpression::MultilineOption);
    // The French form: two-digit day and month, four-digit year and a 24-hour time, followed by
    // any further text up to the closing bracket.
    static const QRegularExpression french(
        QStringLiteral("^\\[\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d [^\\]\\n]+\\] "),
        QRegularExpression::MultilineOption);
    // A hexadecimal address ending a line. Anchored at the line end so that it takes only the
    // value column of the "Curl session descriptor" report line, for example "... 0x55a3f0"
    // becomes "... 0x".
    static const QRegularExpression pointer(QStringLiteral("0x[0-9a-fA-F]+$"), QRegularExpression::MultilineOption);
    // Matches the "[..]" that the timestamp replacements leave, so it must run after them. The
    // seconds can take a point or a comma so that both languages are covered: "[fr] Fin du cycle
    // en 0,4 s" becomes "[fr] Fin du cycle en # s".
    static const QRegularExpression duration(
        QStringLiteral("^(\\[..\\] (End of cycle in|Fin du cycle en)) \\d+[.,]\\d s"),
        QRegularExpression::MultilineOption);
    // Report lines carry no timestamp, so the EHLO line starts with its label. Group 1 keeps the
    // label, the blank and the dots, and the host name after them becomes "#".
    static const QRegularExpression ehlo(QStringLiteral("^((EHLO name|Nom EHLO) \\.+ )\\S+$"),
                                         QRegularExpression::MultilineOption);
    QString result = text;
    // The back-references rely on each pattern's first group holding the text to keep.
    result.replace(ehlo, QStringLiteral("\\1#"));
    result.replace(english, QStringLiteral("[en] "));
    result.replace(french, QStringLiteral("[fr] "));
    result.replace(pointer, QStringLiteral("0x"));
    result.replace(duration, QStringLiteral("\\1 # s"));
    return result;
}

// Only these two exact spellings select French. Everything else gets English, including a
// lower-case "fr_fr" or any extra suffix, as the rows of bannerFollowsLang_data expect.
bool isFrench(const QString& lang)
{
    return lang == QLatin1String("fr_FR.UTF-8") || lang == QLatin1String("fr_FR");
}

// Two lines and a blank line, printed before anything else by every run that shows a banner. It
// differs between the languages only in the space before the colon.
QString banner(const QString& lang)
{
    return (isFrench(lang) ? QStringLiteral("ravelle v1.0.1 (202612101205) : renvoi de courriels.\n")
                           : QStringLiteral("ravelle v1.0.1 (202612101205): resending emails.\n"))
        + QStringLiteral("Copyright (C) 2026 The quillpost developers\n\n");
}

// The text of the program's --help output. In French the argument name is longer than the name
// column, so it wraps inside that column: "fichier_de_configurati" on one line and "on" on the
// next. The expected text must keep that break.
QString help(const QString& lang)
{
    if (isFrench(lang)) {
        return QStringLiteral("Usage: %1 [options] fichier_de_configuration\n"
                              "\n"
                              "ravelle v1.0.1 (202612101205) : renvoi de courriels.\n"
                              "\n"
                              "Options:\n"
                              "  -h, --help             Affichage de l'aide sur les options de la ligne de\n"
                              "                         commande\n"
                              "  -v, --version          Affichage des informations de version\n"
                              "  -o, --one-shot <0|1>   Lecture unique (pas de boucle)\n"
                              "  -d, --delete <0|1>     Suppression après envoi des courriels\n"
                              "  -r, --recursive <0|1>  Parcours récursif de recherche des fichiers EML\n"
                              "  --check                Vérification du serveur SMTP tel qu'un cycle\n"
                              "                         l'utilise, sans rien envoyer\n"
                              "  --check-config         Vérification du fichier de configuration tel que le\n"
                              "                         service le charge, sans contacter de serveur\n"
                              "  --queue                Liste des messages en attente et abandonnés, sans rien\n"
                              "                         changer\n"
                              "  --json                 Avec --queue : un document JSON\n"
                              "  --retry                Remise des messages abandonnés dans le répertoire\n"
                              "                         source : ceux nommés après le fichier de configuration,\n"
                              "                         ou tous\n"
                              "\n"
                              "Arguments:\n"
                              "  fichier_de_configurati Nom du fichier de configuration\n"
                              "  on\n")
            .arg(Bin);
    }
    // The same layout in English. Here the argument name fits in its column, so it takes a single
    // line.
    return QStringLiteral("Usage: %1 [options] configuration_file\n"
                          "\n"
                          "ravelle v1.0.1 (202612101205): resending emails.\n"
                          "\n"
                          "Options:\n"
                          "  -h, --help             Display help for command-line options\n"
                          "  -v, --version          Display version information\n"
                          "  -o, --one-shot <0|1>   Single pass (no loop)\n"
                          "  -d, --delete <0|1>     Delete emails after sending\n"
                          "  -r, --recursive <0|1>  Recursive search for EML files\n"
                          "  --check                Check the SMTP server as a cycle would use it, without\n"
                          "                         sending anything\n"
                          "  --check-config         Check the configuration file as the service would load\n"
                          "                         it, touching no server\n"
                          "  --queue                List the messages waiting and given up, changing\n"
                          "                         nothing\n"
                          "  --json                 With --queue: print one JSON document\n"
                          "  --retry                Put given-up messages back into the source directory:\n"
                          "                         those named after the configuration file, or all of\n"
                          "                         them\n"
                          "\n"
                          "Arguments:\n"
                          "  configuration_file     Configuration file name\n")
        .arg(Bin);
}

// Label, a blank, dots up to the width, a blank and the value.
QString reportLine(const QString& label, int width, const QString& value)
{
    // The dot count is width minus the label length minus one, so the value always starts at
    // column width + 1. For example, "Single pass (no loop)" has 21 characters, so at width 80 it
    // gets 58 dots, and 21 + 1 + 58 + 1 puts the value at column 81. The label must be shorter
    // than width - 1 for any dot to appear.
    return label + QLatin1Char(' ') + QString(width - label.size() - 1, QLatin1Char('.')) + QLatin1Char(' ') + value
        + QLatin1Char('\n');
}

// The values of the configuration report, in the order of its lines; an
// empty wait means a single pass (no wait line).
struct ReportValues {
    // The path shown on the first line of the report.
    QString configFile;
    QString source;
    bool recursive = false;
    bool oneShot = false;
    // Printed as is on the wait line. It is dropped when oneShot is set.
    QString wait = QStringLiteral("5 minutes");
    bool deletion = false;
    quint16 port = 0;
    // Empty prints the language's "None", as for the other unset address lists.
    QString cc;
};

// Builds the labels and the values as two parallel lists of 33 entries each, paired by index, so
// an entry added to one list needs its counterpart at the same place in the other. Only the
// entries drawn from ReportValues vary. The fixed ones are what a test configuration that changes
// nothing else must report. Values that the program prints in one language, such as "clear",
// "never" or "header", are not translated.
QString configurationReport(const QString& lang, const ReportValues& v)
{
    const bool fr = isFrench(lang);
    const QString yes = fr ? QStringLiteral("Oui") : QStringLiteral("Yes");
    const QString no = fr ? QStringLiteral("Non") : QStringLiteral("No");
    const QString none = fr ? QStringLiteral("Aucun") : QStringLiteral("None");
    // Yes/No in the report's language, unlike the lower-case "yes" that cycleStart() shows for the
    // library.
    const auto flag = [&](bool on) { return on ? yes : no; };
    const QStringList labels = fr
        ? QStringList{QStringLiteral("Nom du fichier de configuration"),
                      QStringLiteral("Répertoire racine des courriels source"),
                      QStringLiteral("Parcours récursif de recherche des fichiers EML"),
                      QStringLiteral("Lecture unique (pas de boucle)"),
                      QStringLiteral("Délai d'attente à la fin de l'exécution d'un boucle"),
                      QStringLiteral("Suppression après envoi des courriels"),
                      QStringLiteral("Âge minimal d'un fichier avant son envoi (secondes)"),
                      QStringLiteral("Prise en charge immédiate des nouveaux fichiers EML"),
                      QStringLiteral("Répertoire des courriels refusés"),
                      QStringLiteral("Fichier des métriques (Prometheus)"),
                      QStringLiteral("Sessions SMTP simultanées"),
                      QStringLiteral("Nombre maximal de messages par minute, toutes sessions"),
                      QStringLiteral("Durée de vie d'un message refusé pour l'instant (heures)"),
                      QStringLiteral("Point de connexion au serveur SMTP"),
                      QStringLiteral("Nouvel émetteur des courriels"),
                      QStringLiteral("Protocole de transport des courriels"),
                      QStringLiteral("Mode d'authentification au serveur SMTP"),
                      QStringLiteral("Nom du compte d'accès au serveur SMTP"),
                      QStringLiteral("Mot de passe du compte d'accès au serveur SMTP"),
                      QStringLiteral("Liste des adresses courriel émettrices"),
                      QStringLiteral("Liste des adresses courriel des rédacteurs"),
                      QStringLiteral("Adresses courriel des destinataires de la réponse"),
                      QStringLiteral("Adresses courriel des destinataires pour action"),
                      QStringLiteral("Adresses courriel des destinataires pour information"),
                      QStringLiteral("Adresses courriel des destinataires en copie cachée"),
                      QStringLiteral("From de l'auteur réécrit (fromRewrite)"),
                      QStringLiteral("Style de la réécriture (fromRewriteStyle)"),
                      QStringLiteral("Domaines propres (ownDomains)"),
                      QStringLiteral("Serveur DNS des recherches DMARC"),
                      QStringLiteral("Vérification du certificat du serveur SMTP"),
                      QStringLiteral("Répertoire des fichier de certificats CA"),
                      QStringLiteral("Fichier du certificat du CA"),
                      QStringLiteral("Type de suivi des échanges")}
        : QStringList{QStringLiteral("Configuration file name"),
                      QStringLiteral("Root directory for emails source"),
                      QStringLiteral("Recursive search for EML files"),
                      QStringLiteral("Single pass (no loop)"),
                      QStringLiteral("Wait time at the end of a loop execution"),
                      QStringLiteral("Delete emails after sending"),
                      QStringLiteral("Minimum age of a file before sending (seconds)"),
                      QStringLiteral("Immediate pickup of new EML files"),
                      QStringLiteral("Directory for refused emails"),
                      QStringLiteral("Metrics file (Prometheus)"),
                      QStringLiteral("SMTP sessions at once"),
                      QStringLiteral("Maximum messages per minute, all sessions"),
                      QStringLiteral("Lifetime of a message refused for now (hours)"),
                      QStringLiteral("SMTP server connection endpoint"),
                      QStringLiteral("New email sender"),
                      QStringLiteral("Email transport protocol"),
                      QStringLiteral("SMTP server authentication mode"),
                      QStringLiteral("Username for the SMTP server account"),
                      QStringLiteral("Password for the SMTP server account"),
                      QStringLiteral("List of sender email addresses"),
                      QStringLiteral("List of author email addresses"),
                      QStringLiteral("Email addresses for replies"),
                      QStringLiteral("Email addresses for primary recipients"),
                      QStringLiteral("Email addresses for carbon copy (CC) recipients"),
                      QStringLiteral("Email addresses for blind carbon copy (BCC) recipients"),
                      QStringLiteral("Author's From rewritten (fromRewrite)"),
                      QStringLiteral("Style of the rewrite (fromRewriteStyle)"),
                      QStringLiteral("Own domains (ownDomains)"),
                      QStringLiteral("DNS server of the DMARC lookups"),
                      QStringLiteral("Verification of the SMTP server certificate"),
                      QStringLiteral("Directory for CA certificate files"),
                      QStringLiteral("CA certificate file"),
                      QStringLiteral("Type of communication tracing")};
    // Entry 0 is the file name, entry 4 the wait, entry 13 the endpoint, entries 20 and 22 the
    // ServiceDir author and recipient, and entry 23 the CC list.
    const QStringList values{v.configFile,
                             v.source,
                             flag(v.recursive),
                             flag(v.oneShot),
                             v.wait,
                             flag(v.deletion),
                             QStringLiteral("0"),
                             no,
                             none,
                             none,
                             QStringLiteral("1"),
                             none,
                             none,
                             QStringLiteral("[127.0.0.1:%1]").arg(v.port),
                             QStringLiteral("\"Quillpost Test\" <quillpost@example.org>"),
                             QStringLiteral("clear"),
                             QStringLiteral("none"),
                             none,
                             none,
                             none,
                             ServiceDir::Author,
                             none,
                             ServiceDir::Recipient,
                             v.cc.isEmpty() ? none : v.cc,
                             none,
                             QStringLiteral("never"),
                             QStringLiteral("header"),
                             QStringLiteral("example.org"),
                             fr ? QStringLiteral("le résolveur du système") : QStringLiteral("the system's resolver"),
                             yes,
                             none,
                             none,
                             fr ? QStringLiteral("Aucune trace des échanges")
                                : QStringLiteral("No communication tracing")};
    QString report;
    for (int i = 0; i < labels.size(); ++i) {
        // Index 4 is the wait line. A single pass has no wait, so the report leaves that line out.
        // Reordering the labels means moving this index with them.
        if (i == 4 && v.oneShot)
            continue;
        // Report lines are compared without a timestamp prefix, at width 80.
        report += reportLine(labels.at(i), 80, values.at(i));
    }
    return report;
}

// The rule line, the session opened and its report, up to the file count;
// without files, no session opens: the rule and the count.
QString cycleStart(const QString& lang, quint16 port, int files)
{
    // Every line it produces starts with the masked timestamp t. The 120-character rule opens
    // every cycle.
    const bool fr = isFrench(lang);
    const QString t = fr ? QStringLiteral("[fr] ") : QStringLiteral("[en] ");
    const QString count = (fr ? QStringLiteral("Nombre de fichiers EML à ré-émettre : %1\n")
                              : QStringLiteral("Number of EML files to be re-sent: %1\n"))
                              .arg(files);
    // Without files no session opens, so the cycle shows only the blank line, the rule and the
    // count.
    if (files == 0)
        return t + QLatin1Char('\n') + t + QString(120, QLatin1Char('=')) + QLatin1Char('\n') + t + count;
    const QString none = fr ? QStringLiteral("Aucun") : QStringLiteral("None");
    // The underline below the title is as long as the title: "SMTP server configuration" has 25
    // characters and gets 25 dashes.
    const QString title =
        fr ? QStringLiteral("Configuration du serveur SMTP") : QStringLiteral("SMTP server configuration");
    const QStringList labels = fr ? QStringList{QStringLiteral("Point de connexion au serveur SMTP"),
                                                QStringLiteral("Mécanisme de connexion et de transport"),
                                                QStringLiteral("Mécanisme d'authentification"),
                                                QStringLiteral("Compte d'accès au serveur SMTP"),
                                                QStringLiteral("Mot de passe du compte d'accès au serveur SMTP"),
                                                QStringLiteral("Adresse courriel de l'émetteur du message"),
                                                QStringLiteral("Vérification du certificat du serveur SMTP"),
                                                QStringLiteral("Répertoire des certificats CA"),
                                                QStringLiteral("Fichier contenant le certificat CA"),
                                                QStringLiteral("Type de suivi des échanges"),
                                                QStringLiteral("Descripteur de session Curl"),
                                                QStringLiteral("Nom EHLO")}
                                  : QStringList{QStringLiteral("SMTP server connection endpoint"),
                                                QStringLiteral("Connection and transport mechanism"),
                                                QStringLiteral("Authentication mechanism"),
                                                QStringLiteral("SMTP server access account"),
                                                QStringLiteral("Account password SMTP server access"),
                                                QStringLiteral("Email address of the message sender"),
                                                QStringLiteral("Verification of the SMTP server certificate"),
                                                QStringLiteral("CA certificate directory"),
                                                QStringLiteral("File containing the CA certificate"),
                                                QStringLiteral("Type of communication tracing"),
                                                QStringLiteral("Curl session descriptor"),
                                                QStringLiteral("EHLO name")};
    // The 12 values pair with the 12 labels by index. The last two are already in masked form,
    // "0x" for the curl handle and "#" for the host name, because masked() rewrites the real
    // output the same way.
    const QStringList values{QStringLiteral("[127.0.0.1:%1]").arg(port), QStringLiteral("clear"), none, none, none,
                             QStringLiteral("\"Quillpost Test\" <quillpost@example.org>"),
                             // The library's own words, whatever program shows them.
                             fr ? QStringLiteral("oui") : QStringLiteral("yes"), none, none,
                             fr ? QStringLiteral("Aucune trace des échanges")
                                : QStringLiteral("No communication tracing"),
                             QStringLiteral("0x"), QStringLiteral("#")};
    // The order is: blank line, rule, "session opened", blank line, title, underline and blank
    // line, then the report lines at width 60, which carry no timestamp.
    QString text = t + QLatin1Char('\n') + t + QString(120, QLatin1Char('=')) + QLatin1Char('\n') + t
        + (fr ? QStringLiteral("Session SMTP ouverte\n") : QStringLiteral("SMTP session opened\n")) + t
        + QLatin1Char('\n') + t + title + QLatin1Char('\n') + t + QString(title.size(), QLatin1Char('-'))
        + QLatin1Char('\n') + t + QLatin1Char('\n');
    for (int i = 0; i < labels.size(); ++i)
        text += reportLine(labels.at(i), 60, values.at(i));
    // The leading newline ends the report with a blank line that has no timestamp. Only then does
    // the timestamped count follow.
    text += QLatin1Char('\n') + t + count;
    return text;
}

// What became of the files of a cycle, as its summary counts them.
struct Counts {
    // The files of the cycle, in the order the summary prints them. Tests use brace initialisation
    // in this order, for example {1, 0, 1, 0, 0} for one file found and kept after a failure.
    int found = 0;
    int sent = 0;
    int kept = 0;
    int skipped = 0;
    int left = 0;
};

// The summary line that ends a cycle, its duration masked.
QString cycleSummary(const QString& lang, const Counts& c)
{
    // The duration is already "# s" here, because masked() rewrites it in the real output.
    const QString text = isFrench(lang)
        ? QStringLiteral(
            "[fr] Fin du cycle en # s : %1 fichier(s) trouvé(s), %2 envoyé(s), %3 conservé(s) après un "
            "échec, %4 ignoré(s) (pris par une autre instance ou en cours d'écriture), %5 laissé(s) pour le "
            "cycle suivant\n")
        : QStringLiteral("[en] End of cycle in # s: %1 file(s) found, %2 sent, %3 kept after a failure, %4 skipped "
                         "(held by another instance or still being written), %5 left for the next cycle\n");
    // Each chained arg() fills the lowest remaining %n. The inserted numbers contain no '%', so
    // the five placeholders are filled in order: found, sent, kept, skipped, left.
    return text.arg(c.found).arg(c.sent).arg(c.kept).arg(c.skipped).arg(c.left);
}

// The end of every run that reached the event loop: the session closed by
// the cycle (none opens without files), its summary, the quit notice
// (French timestamp in every language) and the closing line of the
// engine's destruction.
QString runEnd(const QString& lang, const Counts& counts = {})
{
    // With files, the "session closed" line appears twice: once when the cycle closes its session
    // before the summary, and once at the very end.
    const bool fr = isFrench(lang);
    const QString closed =
        (fr ? QStringLiteral("[fr] Session SMTP close\n") : QStringLiteral("[en] SMTP session closed\n"));
    // The default Counts of zeros fits a run whose source is empty. It then gives the summary, the
    // shutdown notice and a single closed line.
    return (counts.found > 0 ? closed : QString()) + cycleSummary(lang, counts)
        + (fr ? QStringLiteral("[fr] Arrêt de l'émetteur de courriels en cours\n")
              : QStringLiteral("[fr] Email sender shutting down\n"))
        + closed;
}

// The service of a run: its stored message and the report its configuration
// gives.
class ServiceFiles : public ServiceDir
{
public:
    // Where the tests look for the stored message before and after a run. A file that still exists
    // there shows it was neither deleted nor moved.
    QString messagePath() const { return path(QStringLiteral("source/meeting-notes.eml")); }

    // Fills only the three fields that depend on the directory and the server, so the report
    // describes a looping, non-recursive, non-deleting service waiting 5 minutes. Callers change
    // the rest: onePass sets oneShot, and the reload test sets wait and cc.
    ReportValues report(quint16 port) const
    {
        ReportValues values;
        values.configFile = configPath();
        values.source = sourcePath();
        values.port = port;
        return values;
    }
};

// Standard error after a pass whose session failed at its only file: the
// file's line (timestamp, path, libcurl's code), then the line that says
// sending stopped.
QRegularExpression sessionFailure(const QString& path, int curlCode)
{
    // Matches any bracketed timestamp, because the pattern is applied to raw standard error, not
    // masked text.
    const QString stamp = QStringLiteral("\\[[^\\]\\n]+\\] ");
    // Without MultilineOption, ^ and $ anchor the whole string, so standard error must consist of
    // exactly these two lines. The multi-argument arg() substitutes in one pass, so the
    // backslashes of the stamp and any '%' in the escaped path are not reinterpreted, and %1 is
    // filled at both of its places.
    return QRegularExpression(
        QStringLiteral("^%1%2File \\[%3\\]: %4[^\\n]+\\n%1SMTP session failed \\([^\\n]+\\): "
                       "sending stopped, 1 file\\(s\\) kept after a failure, 0 left for the next cycle\\n$")
            .arg(stamp, QRegularExpression::escape(CyclePrefix), QRegularExpression::escape(path),
                 QRegularExpression::escape(DeliveryFailure.arg(curlCode))));
}

// Stops are asynchronous: signals sent before the program is really stopped
// could be read one by one.
bool waitUntilStopped(qint64 pid)
{
    // Polls for at most 10 seconds. If the process is gone or never stops, it returns false.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // Linux proc file. The state letter is the field that follows the command name in
        // parentheses.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray line = stat.readAll();
            // The command name can itself hold blanks or ')', so the search takes the last ')'.
            // The state is two bytes after it, past one space: for "1234 (quillpost) T 1 ..." the
            // byte at end + 2 is 'T', which means stopped. The end > 0 check also rejects -1, the
            // value when no ')' is found.
            const qsizetype end = line.lastIndexOf(')');
            if (end > 0 && line.mid(end + 2, 1) == "T")
                return true;
        }
        // Sleeping between reads keeps the loop from spinning while the kernel delivers SIGSTOP.
        QThread::msleep(20);
    }
    return false;
}

} // namespace

// The quillpost program as a real process: command line, exit codes, output,
// resend cycles against a real SMTP server on loopback, and signals.
class TestProgram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Must succeed before any test whose server needs a certificate; a failure reports the
    // generator's error and stops the suite.
    void initTestCase();

    void bannerFollowsLang_data();
    void bannerFollowsLang();
    void helpAndVersion_data();
    void helpAndVersion();
    void commandLineErrors_data();
    void commandLineErrors();
    void clearPasswordNeedsNoKeyFile();
    void checkConfig_data();
    void checkConfig();

    // From here on the program runs real cycles against SmtpTestServer or a closed port, so each
    // test sets up its own directory and server.
    void onePass_data();
    void onePass();
    void switchesOverrideTheFile_data();
    void switchesOverrideTheFile();
    void terminatingSignalsEndCleanly_data();
    void terminatingSignalsEndCleanly();
    void hangupReloadsTheConfiguration();
    void hangupAndTerminatePendingTogether();

    void cycleFailuresAreReported_data();
    void cycleFailuresAreReported();
    void sessionThatCannotBeSetUp();
    void hungServerFailsTheFileWithinTheLimit_data();
    void hungServerFailsTheFileWithinTheLimit();

private:
    // Generated once and shared by every test. Only cycleFailuresAreReported hands the certificate
    // and key to its server.
    TestCertificates m_certificates;
};

void TestProgram::initTestCase()
{
    QVERIFY2(m_certificates.generate(), qPrintable(m_certificates.error()));
}

void TestProgram::bannerFollowsLang_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<bool>("french");
    // The second column decides the expected language on its own, independently of the LANG value
    // in the first.
    QTest::newRow("en_US.UTF-8") << "en_US.UTF-8" << false;
    QTest::newRow("fr_FR.UTF-8") << "fr_FR.UTF-8" << true;
    QTest::newRow("fr_FR") << "fr_FR" << true;
    QTest::newRow("C") << "C" << false;
    QTest::newRow("de_DE.UTF-8") << "de_DE.UTF-8" << false;
    // Only the exact spellings accepted by isFrench give French, so these rows expect English.
    QTest::newRow("fr_fr.UTF-8: case matters") << "fr_fr.UTF-8" << false;
    QTest::newRow("fr_FR.UTF-8.x: cut at the last dot") << "fr_FR.UTF-8.x" << false;
}

void TestProgram::bannerFollowsLang()
{
    QFETCH(QString, lang);
    QFETCH(bool, french);
    // -v needs no configuration file, so no ServiceFiles is set up.
    const ProgramRunner::Result result = ProgramRunner::run({QStringLiteral("-v")}, ProgramRunner::environment(lang));
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    // banner() is called with "fr_FR" or "en_US" only to choose the language; those are the
    // shortest values isFrench() tells apart.
    QCOMPARE(result.out,
             banner(french ? QStringLiteral("fr_FR") : QStringLiteral("en_US"))
                 + QStringLiteral("quillpost 1.0.1 (202612101205)\n"));
    QCOMPARE(result.err, QString());
}

void TestProgram::helpAndVersion_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("helpShown");
    // The file named does not exist: neither help nor version reads it.
    const QString missing = QStringLiteral("/nonexistent/quillpost.json");
    // The help switch works before or after the file and wins over -o 1. In every row the output
    // ends after the banner and the help or the version, without loading the file.
    QTest::newRow("-h before a file") << "en_US.UTF-8" << QStringList{QStringLiteral("-h"), missing} << true;
    QTest::newRow("--help after the file") << "en_US.UTF-8" << QStringList{missing, QStringLiteral("--help")} << true;
    QTest::newRow("--help with the other switches")
        << "en_US.UTF-8" << QStringList{QStringLiteral("-o"), QStringLiteral("1"), QStringLiteral("--help"), missing}
        << true;
    QTest::newRow("-h in French") << "fr_FR.UTF-8" << QStringList{QStringLiteral("-h"), missing} << true;
    QTest::newRow("-v") << "en_US.UTF-8" << QStringList{QStringLiteral("-v")} << false;
    QTest::newRow("--version after the file")
        << "en_US.UTF-8" << QStringList{missing, QStringLiteral("--version")} << false;
}

// Exit code 0 and an empty standard error in every row. The version rows expect the banner
// followed by the version line.
void TestProgram::helpAndVersion()
{
    QFETCH(QString, lang);
    QFETCH(QStringList, arguments);
    QFETCH(bool, helpShown);
    const ProgramRunner::Result result = ProgramRunner::run(arguments, ProgramRunner::environment(lang));
    QVERIFY(result.finished);
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, banner(lang) + (helpShown ? help(lang) : QStringLiteral("quillpost 1.0.1 (202612101205)\n")));
    QCOMPARE(result.err, QString());
}

void TestProgram::commandLineErrors_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QStringList>("arguments"); // "%config" stands for a valid configuration file
    QTest::addColumn<QString>("error");         // standard error once masked; "%1" stands for the configuration path
    QTest::addColumn<bool>("helpShown");

    // Placeholders that commandLineErrors() replaces with the path of a configuration it writes.
    const QString config = QStringLiteral("%config");
    // The "[fr]" that starts each expected error is the masked timestamp. Errors carry the
    // French-format stamp even in English.
    const QString load = QStringLiteral("[fr] Failed to load configuration: bool ResentConfig::loadConfig() -> ");
    QTest::newRow("no argument") << "en_US.UTF-8" << QStringList() << "[fr] Argument expected: 0 provided\n" << true;
    QTest::newRow("no argument in French")
        << "fr_FR.UTF-8" << QStringList() << "[fr] Un argument est attendu : 0 fourni\n"
        << true;
    QTest::newRow("only switches") << "en_US.UTF-8" << QStringList{QStringLiteral("-d"), QStringLiteral("1")}
                                   << "[fr] Argument expected: 0 provided\n"
                                   << true;
    // -o requires a value: the file name becomes that value.
    QTest::newRow("-o takes the file name as its value")
        << "en_US.UTF-8" << QStringList{QStringLiteral("-o"), config} << "[fr] Argument expected: 0 provided\n"
        << true;
    // Option parser errors print the banner but no help, and they come without a timestamp.
    QTest::newRow("unknown option") << "en_US.UTF-8" << QStringList{QStringLiteral("-x"), config}
                                    << "quillpost: Unknown option 'x'.\n"
                                    << false;
    QTest::newRow("unknown long option") << "en_US.UTF-8" << QStringList{config, QStringLiteral("--loop")}
                                         << "quillpost: Unknown option 'loop'.\n"
                                         << false;
    QTest::newRow("missing value") << "en_US.UTF-8" << QStringList{config, QStringLiteral("-r")}
                                   << "quillpost: Missing value after '-r'.\n"
                                   << false;
    // Load errors, unlike parser errors, are followed by the help on standard output.
    QTest::newRow("file that does not exist")
        << "en_US.UTF-8" << QStringList{QStringLiteral("/nonexistent/quillpost.json")}
        << load + QStringLiteral("Cannot read file [/nonexistent/quillpost.json]\n") << true;
    QTest::newRow("file without source") << "en_US.UTF-8" << QStringList{QStringLiteral("%nosource")}
                                         << load + QStringLiteral("JSON property [source] not defined\n") << true;
    QTest::newRow("file without source, in French")
        << "fr_FR.UTF-8" << QStringList{QStringLiteral("%nosource")}
        << QStringLiteral("[fr] Echec du chargement de la configuration : bool ResentConfig::loadConfig() -> "
                          "Propriété JSON [source] non définie\n")
        << true;
}

// Every row must exit with code 1 through a normal exit. The row decides the error text and
// whether help follows the banner.
void TestProgram::commandLineErrors()
{
    QFETCH(QString, lang);
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QFETCH(bool, helpShown);

    ServiceFiles files;
    QVERIFY(files.isValid());
    // The configuration points at a closed port, because none of these runs gets as far as
    // connecting.
    for (QString& argument : arguments) {
        if (argument == QLatin1String("%config")) {
            QVERIFY(files.configure(SmtpTestServer::closedPort()));
            argument = files.configPath();
        } else if (argument == QLatin1String("%nosource")) {
            // A null source makes the loader report the property as not defined, as the last two
            // rows expect.
            QVERIFY(files.configure(SmtpTestServer::closedPort(), {{QStringLiteral("source"), QJsonValue::Null}}));
            argument = files.configPath();
        }
    }
    const ProgramRunner::Result result = ProgramRunner::run(arguments, ProgramRunner::environment(lang));
    QVERIFY(result.finished);
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(masked(result.err), error);
    // Output holds the banner, then the help only for argument and load errors.
    QCOMPARE(result.out, banner(lang) + (helpShown ? help(lang) : QString()));
}

void TestProgram::clearPasswordNeedsNoKeyFile()
{
    // The key file is not a key: a clear password is never enciphered, so
    // nothing needs it, neither the reports nor the session, which opens
    // for the one message and logs in with it.
    ServiceFiles files;
    QVERIFY(files.isValid());
    const QString secret = QStringLiteral("never-in-the-output");
    SmtpTestServer::Options options;
    // The server accepts only the bare secret, while the file holds it behind a leading 'C'. A
    // single delivered message therefore shows that the program logged in with the text after that
    // letter.
    options.auth = QStringLiteral("quillpost:") + secret;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    QVERIFY(files.addMessage());
    QVERIFY(files.configure(server.port(),
                            {{QStringLiteral("smtpUser"), QStringLiteral("quillpost")},
                             {QStringLiteral("smtpPassword"), QLatin1Char('C') + secret},
                             {QStringLiteral("smtpAuthentication"), QStringLiteral("plain")},
                             {QStringLiteral("oneShot"), true}}));
    const QString keyFile = files.path(QStringLiteral("broken.key"));
    QFile key(keyFile);
    // write() must return all 9 bytes, so a short write fails the test here rather than later.
    QVERIFY(key.open(QIODevice::WriteOnly) && key.write("not a key") == 9);
    key.close();
    QProcessEnvironment environment = ProgramRunner::environment();
    // Pointing the key variable at a file that is not a key makes the run depend on the program
    // leaving that file unread.
    environment.insert(QStringLiteral("QUILLPOST_KEY_FILE"), keyFile);

    const ProgramRunner::Result result = ProgramRunner::run({files.configPath()}, environment);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());
    // Of the password, the reports say only that one is set.
    QVERIFY(result.out.contains(
        reportLine(QStringLiteral("Password for the SMTP server account"), 80, QStringLiteral("Yes"))));
    QVERIFY(result.out.contains(
        reportLine(QStringLiteral("Account password SMTP server access"), 60, QStringLiteral("yes"))));
    // Standard error is already known to be empty, so checking output alone covers both streams.
    QVERIFY(!result.out.contains(secret));
    // One message shows that the session opened and the login succeeded.
    QCOMPARE(server.messages().size(), 1);
}

void TestProgram::checkConfig_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QJsonObject>("changes"); // to the configuration of a live server
    // When non-empty, these bytes are written verbatim instead of a configuration built from
    // changes.
    QTest::addColumn<QByteArray>("raw");      // the file as it is, instead
    QTest::addColumn<QString>("file");        // "%config" stands for the configuration's path
    QTest::addColumn<QString>("error");       // standard error once masked; empty: the check passes

    const QString config = QStringLiteral("%config");
    const QString load = QStringLiteral("[fr] Failed to load configuration: ");
    QTest::newRow("valid") << "en_US.UTF-8" << QJsonObject() << QByteArray() << config << QString();
    QTest::newRow("valid, French") << "fr_FR.UTF-8" << QJsonObject() << QByteArray() << config << QString();
    // The input "{\"source\": " is 11 bytes long (brace, quoted six-letter key, colon, blank), so
    // the parser stops at offset 11, the end of the input. %1 is filled with the configuration
    // path in checkConfig().
    QTest::newRow("broken JSON") << "en_US.UTF-8" << QJsonObject() << QByteArray("{\"source\": ") << config
                                 << load
            + QStringLiteral("bool ResentConfig::loadConfig() -> Parsing error from JSON file [%1]: unterminated "
                             "object at offset 11\n");
    // Valid up to a key near the end: nothing of it is taken.
    QTest::newRow("half-broken: CA directory missing")
        << "en_US.UTF-8" << QJsonObject{{QStringLiteral("CACertsDir"), QStringLiteral("/nonexistent")}} << QByteArray()
        << config
        << load
            + QStringLiteral(
                "bool ResentConfig::loadConfig() -> Invalid CA certificate file directory [/nonexistent]\n");
    QTest::newRow("half-broken, French")
        << "fr_FR.UTF-8" << QJsonObject{{QStringLiteral("CACertsDir"), QStringLiteral("/nonexistent")}} << QByteArray()
        << config
        << QStringLiteral("[fr] Echec du chargement de la configuration : bool ResentConfig::loadConfig() -> "
                          "Répertoire des fichier de certificat CA [/nonexistent] invalide\n");
    // The key file is part of the configuration: the password is deciphered.
    QTest::newRow("enciphered password without its key file")
        << "en_US.UTF-8"
        << QJsonObject{{QStringLiteral("smtpPassword"),
                        QStringLiteral("EAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=")}}
        << QByteArray() << config
        << load
            + QStringLiteral("The password key file [/nonexistent/password.key] does not exist: the enciphered "
                             "password cannot be deciphered (set QUILLPOST_KEY_FILE to the key that enciphered it)\n");
    QTest::newRow("file that does not exist")
        << "en_US.UTF-8" << QJsonObject() << QByteArray() << "/nonexistent/quillpost.json"
        << load + QStringLiteral("bool ResentConfig::loadConfig() -> Cannot read file [/nonexistent/quillpost.json]\n");
    // With no file named, the check fails on the argument count, like a start without arguments.
    QTest::newRow("no file named") << "en_US.UTF-8" << QJsonObject() << QByteArray() << QString()
                                   << "[fr] Argument expected: 0 provided\n";
}

// Each row runs the program twice with the same file: first with --check-config, then as a single
// pass. The two outcomes must agree.
void TestProgram::checkConfig()
{
    QFETCH(QString, lang);
    QFETCH(QJsonObject, changes);
    QFETCH(QByteArray, raw);
    QFETCH(QString, file);
    QFETCH(QString, error);

    // A live server lets the second run deliver. The count of zero connections after the check
    // shows that the check run did not contact it.
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceFiles files;
    QVERIFY(files.isValid());
    // writeConfig() takes the raw bytes; configure() builds a file for the server's port with the
    // row's changes.
    QVERIFY(raw.isEmpty() ? files.configure(server.port(), changes) : files.writeConfig(raw));
    QVERIFY(files.addMessage());
    file.replace(QStringLiteral("%config"), files.configPath());
    error.replace(QStringLiteral("%1"), files.configPath());
    QProcessEnvironment environment = ProgramRunner::environment(lang);
    // Set for every row. Only the enciphered-password row needs a key, and it must find none.
    environment.insert(QStringLiteral("QUILLPOST_KEY_FILE"), QStringLiteral("/nonexistent/password.key"));

    QStringList arguments{QStringLiteral("--check-config")};
    // The "no file named" row passes --check-config alone.
    if (!file.isEmpty())
        arguments.append(file);
    const ProgramRunner::Result result = ProgramRunner::run(arguments, environment);
    QVERIFY(result.finished);
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    // Nothing but the outcome: no banner, no report, no help.
    if (error.isEmpty()) {
        QCOMPARE(result.exitCode, 0);
        // The success notice carries the French-format stamp, so it is masked to "[fr]" in both
        // languages.
        QCOMPARE(masked(result.out),
                 (isFrench(lang) ? QStringLiteral("[fr] Fichier de configuration [%1] vérifié : le service peut le "
                                                  "charger\n")
                                 : QStringLiteral("[fr] Configuration file [%1] checked: the service can load it\n"))
                     .arg(files.configPath()));
        QCOMPARE(result.err, QString());
    } else {
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.out, QString());
        QCOMPARE(masked(result.err), error);
    }
    // No server was touched, no file sent or moved.
    QCOMPARE(server.connectionCount(), 0);
    QVERIFY(QFile::exists(files.messagePath()));

    // The check says what a start says: a file that passes starts the
    // service (a single pass here), one that fails stops it at once.
    arguments.replace(0, QStringLiteral("-o"));
    arguments.insert(1, QStringLiteral("1"));
    const ProgramRunner::Result start = ProgramRunner::run(arguments, environment);
    QVERIFY(start.finished);
    // Only success versus failure is compared, because a failed start may exit with a code other
    // than 1.
    QCOMPARE(start.exitCode == 0, error.isEmpty());
    // A passing check must lead to an actual delivery of the stored message.
    if (error.isEmpty())
        QVERIFY(server.waitForMessages(1));
}

void TestProgram::onePass_data()
{
    QTest::addColumn<QString>("lang");
    QTest::newRow("English") << "en_US.UTF-8";
    QTest::newRow("French") << "fr_FR.UTF-8";
}

// Compares the whole masked output of a one-file pass in each language, then what the server
// received.
void TestProgram::onePass()
{
    QFETCH(QString, lang);
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceFiles files;
    QVERIFY(files.isValid());
    QVERIFY(files.configure(server.port()));
    QVERIFY(files.addMessage());

    // The program has exited by the time run() returns, so the server holds whatever it accepted.
    const ProgramRunner::Result result = ProgramRunner::run(
        {QStringLiteral("-o"), QStringLiteral("1"), files.configPath()}, ProgramRunner::environment(lang));
    QVERIFY(result.finished);
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());

    // Waits for the server to record the message before the list is read.
    QVERIFY(server.waitForMessages(1));
    const QList<SmtpTestServer::Message> messages = server.messages();
    QCOMPARE(messages.size(), 1);

    ReportValues report = files.report(server.port());
    // A single pass, so configurationReport() drops the wait line.
    report.oneShot = true;
    const bool fr = isFrench(lang);
    const QString t = fr ? QStringLiteral("[fr] ") : QStringLiteral("[en] ");
    // The delivered record gives the file, the Message-ID, the size in octets, the envelope
    // recipient count and the server's reply.
    const QString record = fr ? QStringLiteral("Remis : fichier [%1], Message-ID %2, %3 octets, 1 destinataire(s) "
                                               "d'enveloppe, réponse du serveur : 250 OK\n")
                              : QStringLiteral("Delivered: file [%1], Message-ID %2, %3 octets, 1 envelope "
                                               "recipient(s), server reply: 250 OK\n");
    // The order is: banner, blank line, report, blank line, session opening with one file,
    // fragment count, subject, delivery record, then the end of the run with one file found and
    // sent. The octet count is taken from the data the server received, so the program's count
    // must equal the server's.
    const QString expected = banner(lang) + QLatin1Char('\n') + configurationReport(lang, report) + QLatin1Char('\n')
        + cycleStart(lang, server.port(), 1) + t
        + (fr ? QStringLiteral("Nombre de fragments modifiés : 1\n")
              : QStringLiteral("Number of modified fragments: 1\n"))
        + t + (fr ? QStringLiteral("Objet : Meeting notes\n") : QStringLiteral("Subject: Meeting notes\n")) + t
        + record.arg(files.messagePath(), QStringLiteral("<20251209090000.4F2A1@mail.example.org>"),
                     QString::number(messages.first().data.size()))
        + runEnd(lang, {1, 1, 0, 0, 0});
    QCOMPARE(masked(result.out), expected);

    // The envelope sender is the configured new sender's address, not the original author.
    QCOMPARE(messages.first().mailFrom, QStringLiteral("quillpost@example.org"));
    QCOMPARE(messages.first().recipients, QStringList{QStringLiteral("records@example.net")});
    // One connection: the single file goes through one session.
    QCOMPARE(server.connectionCount(), 1);
    // Not configured for deletion: the file stays.
    QVERIFY(QFile::exists(files.messagePath()));
}

void TestProgram::switchesOverrideTheFile_data()
{
    QTest::addColumn<QJsonObject>("file");
    // The configuration path goes last, unless a row puts "%config" elsewhere.
    QTest::addColumn<QStringList>("switches");    // the file comes last, or where "%config" stands
    QTest::addColumn<QStringList>("reportLines"); // lines the report must hold
    QTest::addColumn<bool>("looping");

    // Expected report lines, built with the same width-80 layout as configurationReport().
    const QString singlePass = reportLine(QStringLiteral("Single pass (no loop)"), 80, QStringLiteral("Yes"));
    const QString loop = reportLine(QStringLiteral("Single pass (no loop)"), 80, QStringLiteral("No"));
    const QString wait =
        reportLine(QStringLiteral("Wait time at the end of a loop execution"), 80, QStringLiteral("5 minutes"));
    const QJsonObject looping{{QStringLiteral("oneShot"), false}};
    const QJsonObject oneShot{{QStringLiteral("oneShot"), true}};
    QTest::newRow("-o 1 over a looping file")
        << looping << QStringList{QStringLiteral("-o"), QStringLiteral("1")} << QStringList{singlePass} << false;
    QTest::newRow("--one-shot TRUE over a looping file")
        << looping << QStringList{QStringLiteral("--one-shot"), QStringLiteral("TRUE")} << QStringList{singlePass}
        << false;
    // The expected reports show "1" and "TRUE" read as true, while "yes" reads as false and turns
    // a single-pass file into a loop that shows the wait line.
    QTest::newRow("-o yes over a single-pass file")
        << oneShot << QStringList{QStringLiteral("-o"), QStringLiteral("yes")} << QStringList{loop, wait} << true;
    QTest::newRow("no switch: the file's single pass") << oneShot << QStringList() << QStringList{singlePass} << false;
    // The file comes last: the name after -o is its value, then the
    // configuration file, then one more positional argument that is ignored.
    QTest::newRow("second positional argument ignored")
        << oneShot
        << QStringList{QStringLiteral("-o"), QStringLiteral("1"), QStringLiteral("%config"),
                       QStringLiteral("/nonexistent/second.json")}
        << QStringList{singlePass} << false;
    // Both switches go against the file. A configuration that does not set oneShot loops, so this
    // row also expects the wait line.
    QTest::newRow("-d 1 -r 0 over the opposite file")
        << QJsonObject{{QStringLiteral("delete"), false}, {QStringLiteral("recursive"), true}}
        << QStringList{QStringLiteral("-d"), QStringLiteral("1"), QStringLiteral("-r"), QStringLiteral("0")}
        << QStringList{reportLine(QStringLiteral("Recursive search for EML files"), 80, QStringLiteral("No")),
                       reportLine(QStringLiteral("Delete emails after sending"), 80, QStringLiteral("Yes")), loop}
        << true;
}

// No message is added, so each run has an empty source and never connects.
void TestProgram::switchesOverrideTheFile()
{
    QFETCH(QJsonObject, file);
    QFETCH(QStringList, switches);
    QFETCH(QStringList, reportLines);
    QFETCH(bool, looping);

    // Nothing listens on the port: with an empty source no connection is made.
    ServiceFiles files;
    QVERIFY(files.isValid());
    QVERIFY(files.configure(SmtpTestServer::closedPort(), file));
    // Appended when the row has no placeholder, so the path comes last.
    if (!switches.contains(QStringLiteral("%config")))
        switches.append(QStringLiteral("%config"));
    switches.replace(switches.indexOf(QStringLiteral("%config")), files.configPath());
    ProgramRunner program;
    QVERIFY(program.start(switches));
    // The first cycle's summary marks the point where the report lines are complete.
    QVERIFY2(program.waitForOutput(QStringLiteral("End of cycle")), qPrintable(program.out()));
    for (const QString& line : reportLines)
        QVERIFY2(program.out().contains(line), qPrintable(line));

    // A looping run keeps waiting between cycles, so it has to be ended with SIGTERM; a single
    // pass ends by itself.
    if (looping) {
        // The cycle is over and the timer armed again: the program waits.
        QTest::qWait(1000);
        QVERIFY(program.isRunning());
        QVERIFY(!program.out().contains(QStringLiteral("shutting down")));
        QVERIFY(program.sendSignal(SIGTERM));
    }
    const ProgramRunner::Result result = program.finish();
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    // Exactly one cycle in every row: the looping rows are stopped long before the 5-minute wait
    // ends.
    QCOMPARE(result.out.count(QStringLiteral("Number of EML files to be re-sent: 0")), 1);
    // An empty source gives the default zero counts, with no session line before the summary.
    QVERIFY2(masked(result.out).endsWith(runEnd(QStringLiteral("en_US"))), qPrintable(result.out));
    QCOMPARE(result.err, QString());
}

void TestProgram::terminatingSignalsEndCleanly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("lang");
    QTest::newRow("SIGTERM") << int(SIGTERM) << "en_US.UTF-8";
    QTest::newRow("SIGINT") << int(SIGINT) << "en_US.UTF-8";
    QTest::newRow("SIGTERM in French") << int(SIGTERM) << "fr_FR.UTF-8";
}

// Started without -o, so the program loops. The signal arrives between cycles, after the first
// summary.
void TestProgram::terminatingSignalsEndCleanly()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, lang);
    ServiceFiles files;
    QVERIFY(files.isValid());
    const quint16 port = SmtpTestServer::closedPort();
    QVERIFY(files.configure(port));
    ProgramRunner program(ProgramRunner::environment(lang));
    QVERIFY(program.start({files.configPath()}));
    const QString ended = isFrench(lang) ? QStringLiteral("Fin du cycle") : QStringLiteral("End of cycle");
    QVERIFY2(program.waitForOutput(ended), qPrintable(program.out()));
    QVERIFY(program.sendSignal(signalNumber));
    const ProgramRunner::Result result = program.finish();
    QVERIFY(result.finished);
    // A normal exit with code 0 shows that the signal was handled. If its default action had
    // killed the process, QProcess would report a crash exit instead.
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.exitCode, 0);
    // The whole output is compared: banner, the looping report with its wait line, an empty cycle,
    // and the shutdown sequence.
    QCOMPARE(masked(result.out),
             banner(lang) + QLatin1Char('\n') + configurationReport(lang, files.report(port)) + QLatin1Char('\n')
                 + cycleStart(lang, port, 0) + runEnd(lang));
    QCOMPARE(result.err, QString());
}

void TestProgram::hangupReloadsTheConfiguration()
{
    ServiceFiles files;
    QVERIFY(files.isValid());
    const quint16 port = SmtpTestServer::closedPort();
    QVERIFY(files.configure(port));
    ProgramRunner program;
    QVERIFY(program.start({files.configPath()}));
    QVERIFY2(program.waitForOutput(QStringLiteral("End of cycle")), qPrintable(program.out()));

    // A valid file: the notice, an empty line, the new report, an empty line.
    const QString copies = QStringLiteral("Copies <copies@example.net>");
    // A waitingTime of 2 is shown as "2 minutes", and resentCc shows up in the CC line.
    QVERIFY(files.configure(port, {{QStringLiteral("waitingTime"), 2}, {QStringLiteral("resentCc"), copies}}));
    QVERIFY(program.sendSignal(SIGHUP));
    // Three newlines appear only after a reloaded report, which is followed by two empty lines.
    // The first report is followed by one empty line and then the timestamped cycle start, so this
    // wait cannot stop on it.
    QVERIFY2(program.waitForOutput(QStringLiteral("No communication tracing\n\n\n")), qPrintable(program.out()));
    ReportValues reloaded = files.report(port);
    reloaded.wait = QStringLiteral("2 minutes");
    reloaded.cc = copies;
    const QString block = QStringLiteral("[fr] Hot-reloading configuration\n\n")
        + configurationReport(QStringLiteral("en_US"), reloaded) + QStringLiteral("\n\n");
    QVERIFY2(masked(program.out()).endsWith(block), qPrintable(program.out()));
    QCOMPARE(program.err(), QString());

    // A file that no longer loads: reported, and the service goes on with
    // the configuration it had.
    QVERIFY(files.configure(port, {{QStringLiteral("source"), QJsonValue::Null}}));
    QVERIFY(program.sendSignal(SIGHUP));
    // The failure is one line on standard error, so its newline means the line is complete.
    QVERIFY(program.waitForError(QStringLiteral("\n")));
    const QString failure = QStringLiteral("[fr] Failed to reload configuration, the previous one stays in force: "
                                           "bool ResentConfig::loadConfig() -> JSON property [source] not defined\n");
    QCOMPARE(masked(program.err()), failure);
    // Half a second is enough to see that the failed reload did not stop the service.
    QTest::qWait(500);
    QVERIFY(program.isRunning());
    QVERIFY(!program.out().contains(QStringLiteral("shutting down")));

    QVERIFY(program.sendSignal(SIGTERM));
    const ProgramRunner::Result result = program.finish();
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(masked(result.err), failure);
    // The reload notice is printed for the failed reload as well, which makes two notices. The
    // output ends with that notice followed directly by the shutdown: no report and no cycle after
    // the failed reload.
    QCOMPARE(result.out.count(QStringLiteral("Hot-reloading configuration")), 2);
    QCOMPARE(result.out.count(QStringLiteral("Email sender shutting down")), 1);
    QVERIFY2(masked(result.out)
                 .endsWith(QStringLiteral("\n\n[fr] Hot-reloading configuration\n\n")
                           + QStringLiteral("[fr] Email sender shutting down\n[en] SMTP session closed\n")),
             qPrintable(result.out));
}

// Queues SIGHUP and SIGTERM while the process is stopped, then lets it go on. Both signals must
// take effect.
void TestProgram::hangupAndTerminatePendingTogether()
{
    ServiceFiles files;
    QVERIFY(files.isValid());
    const quint16 port = SmtpTestServer::closedPort();
    QVERIFY(files.configure(port));
    ProgramRunner program;
    QVERIFY(program.start({files.configPath()}));
    QVERIFY2(program.waitForOutput(QStringLiteral("End of cycle")), qPrintable(program.out()));

    // Both signals wait in the descriptor while the program is stopped, and
    // are read in one notification when it goes on.
    QVERIFY(program.sendSignal(SIGSTOP));
    // Without this wait, SIGHUP could be handled before the stop took effect, and the two signals
    // would no longer arrive together.
    QVERIFY(waitUntilStopped(program.pid()));
    QVERIFY(program.sendSignal(SIGHUP));
    QVERIFY(program.sendSignal(SIGTERM));
    QVERIFY(program.sendSignal(SIGCONT));
    const ProgramRunner::Result result = program.finish();
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    // The configuration is unchanged, so the reload prints the same report as at the start. The
    // reload comes before the shutdown, in the order the signals were sent.
    const QString expectedEnd = QStringLiteral("[fr] Hot-reloading configuration\n\n")
        + configurationReport(QStringLiteral("en_US"), files.report(port))
        + QStringLiteral("\n\n[fr] Email sender shutting down\n[en] SMTP session closed\n");
    QVERIFY2(masked(result.out).endsWith(expectedEnd), qPrintable(result.out));
    QCOMPARE(result.err, QString());
}

void TestProgram::cycleFailuresAreReported_data()
{
    // "none" leaves the server unstarted so that the configuration points at a closed port; the
    // other values are modes passed to SmtpTestServer.
    QTest::addColumn<QString>("serverMode"); // "none": nothing listens
    QTest::addColumn<QString>("serverAuth");
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<int>("curlCode");
    QTest::addColumn<QStringList>("secrets"); // never in the output

    // 7, 55 and 67 are libcurl's codes for a failed connection, a send error and a refused login.
    QTest::newRow("nothing listening") << "none" << QString() << QJsonObject() << 7 << QStringList();
    QTest::newRow("STARTTLS required, clear configured")
        << "starttls" << QString() << QJsonObject() << 55 << QStringList();
    // With the full protocol trace on, the refused credentials must not show
    // either in clear or in the base64 of AUTH PLAIN.
    const QString password = QStringLiteral("Wr0ng-Passw0rd");
    // AUTH PLAIN sends the base64 of an empty authorisation name, a NUL, the user, a NUL and the
    // password. The explicit length of 11 (1 + 9 + 1) is needed because the literal holds NUL
    // bytes, which would otherwise end it at its first byte.
    const QByteArray plain = QByteArray("\0quillpost\0", 11) + password.toUtf8();
    QTest::newRow("wrong password") << "clear"
                                    << "quillpost:Right-Passw0rd"
                                    << QJsonObject{{QStringLiteral("smtpUser"), QStringLiteral("quillpost")},
                                                   {QStringLiteral("smtpPassword"), QLatin1Char('C') + password},
                                                   {QStringLiteral("smtpAuthentication"), QStringLiteral("plain")},
                                                   {QStringLiteral("verbose"), QStringLiteral("all")}}
                                    << 67 << QStringList{password, QString::fromLatin1(plain.toBase64())};
}

// Every row ends the same way: one file found and kept, exit code 4, and standard error that
// matches sessionFailure() for the row's libcurl code.
void TestProgram::cycleFailuresAreReported()
{
    QFETCH(QString, serverMode);
    QFETCH(QString, serverAuth);
    QFETCH(QJsonObject, changes);
    QFETCH(int, curlCode);
    QFETCH(QStringList, secrets);

    SmtpTestServer::Options options;
    options.mode = serverMode;
    options.auth = serverAuth;
    // The certificate and key are passed in every mode; only the STARTTLS row relies on them.
    options.certFile = m_certificates.serverCert();
    options.keyFile = m_certificates.serverKey();
    SmtpTestServer server(options);
    quint16 port = SmtpTestServer::closedPort();
    if (serverMode != QLatin1String("none")) {
        QVERIFY2(server.start(), qPrintable(server.error()));
        port = server.port();
    }
    ServiceFiles files;
    QVERIFY(files.isValid());
    // Deletion is switched on, so a file still there afterwards shows that it was kept, not merely
    // left alone by the configuration.
    changes.insert(QStringLiteral("delete"), true);
    QVERIFY(files.configure(port, changes));
    QVERIFY(files.addMessage());

    // One pass: the failure is reported, sending stops, the cycle ends as
    // usual, and the exit code says that a file was kept.
    const ProgramRunner::Result result =
        ProgramRunner::run({QStringLiteral("-o"), QStringLiteral("1"), files.configPath()});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 4);
    QVERIFY2(sessionFailure(files.messagePath(), curlCode).match(result.err).hasMatch(), qPrintable(result.err));
    // A session was opened, so the end of the run holds the closed line twice around the summary.
    QVERIFY2(masked(result.out).endsWith(runEnd(QStringLiteral("en_US"), {1, 0, 1, 0, 0})), qPrintable(result.out));
    // Each secret is checked in both streams, because the full trace of the wrong-password row
    // writes protocol exchanges out.
    for (const QString& secret : secrets) {
        QVERIFY2(!result.out.contains(secret), qPrintable(secret));
        QVERIFY2(!result.err.contains(secret), qPrintable(secret));
    }
    // Not sent, so not deleted: it is tried again next time.
    QVERIFY(QFile::exists(files.messagePath()));
    QVERIFY(server.messages().isEmpty());
}

void TestProgram::sessionThatCannotBeSetUp()
{
    // The CA file is readable when the configuration is loaded, and gone
    // when the pass opens its session: the settings were checked once, at
    // the load, and the session opens with them; what fails is the session
    // itself (here, nothing listens), as any session failure.
    ServiceFiles files;
    QVERIFY(files.isValid());
    const QString ca = files.path(QStringLiteral("ca.pem"));
    QFile caFile(ca);
    // write() must return all 12 bytes. The content only has to be a readable file when the
    // configuration is loaded.
    QVERIFY(caFile.open(QIODevice::WriteOnly) && caFile.write("certificate\n") == 12);
    caFile.close();
    QVERIFY(files.configure(SmtpTestServer::closedPort(), {{QStringLiteral("CACertFile"), ca}}));
    QVERIFY(files.addMessage());
    NotifySocket socket;
    QVERIFY(socket.isValid());
    QProcessEnvironment environment = ProgramRunner::environment();
    // NOTIFY_SOCKET is the systemd readiness variable. The program reports "READY=1" on it after
    // the start-up check.
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), socket.path());
    ProgramRunner program(environment);
    QVERIFY(program.start({QStringLiteral("-o"), QStringLiteral("1"), files.configPath()}));
    // Ready once the start-up check passed; the pass comes a second later.
    QVERIFY(socket.waitFor("READY=1"));
    // Removed after readiness and before the pass, so the load succeeded with the file present.
    QVERIFY(QFile::remove(ca));

    // Not sent: the file stays, kept after the failure, and the exit code
    // says that a message was not accepted.
    const ProgramRunner::Result result = program.finish();
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 4);
    QVERIFY2(masked(result.out).endsWith(runEnd(QStringLiteral("en_US"), {1, 0, 1, 0, 0})), qPrintable(result.out));
    // Code 7 is a failed connection. The session failed because nothing listens, not because of
    // the missing CA file, and standard error does not name setCACertFile.
    QVERIFY2(sessionFailure(files.messagePath(), 7).match(result.err).hasMatch(), qPrintable(result.err));
    QVERIFY(!result.err.contains(QStringLiteral("setCACertFile")));
    QVERIFY(QFile::exists(files.messagePath()));
}

void TestProgram::hungServerFailsTheFileWithinTheLimit_data()
{
    QTest::addColumn<QString>("step");
    // The reply to the end of the data has ten minutes (see tst_faultmatrix).
    QTest::newRow("no greeting") << "GREETING: silent";
}

void TestProgram::hungServerFailsTheFileWithinTheLimit()
{
    QFETCH(QString, step);
    SmtpTestServer::Options options;
    // The single step sets the server's behaviour; the row's name says the greeting never comes.
    options.steps = QStringList{step};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceFiles files;
    QVERIFY(files.isValid());
    // A 2-second stall limit, and deletion on so that a file still present shows it was kept.
    QVERIFY(
        files.configure(server.port(), {{QStringLiteral("smtpStallTimeout"), 2}, {QStringLiteral("delete"), true}}));
    QVERIFY(files.addMessage());

    ProgramRunner program;
    QVERIFY(program.start({files.configPath()}));
    // The file count is printed just before the session starts, so timing starts from there.
    QVERIFY2(program.waitForOutput(QStringLiteral("Number of EML files to be re-sent: 1")), qPrintable(program.out()));
    QElapsedTimer elapsed;
    elapsed.start();
    // The 20-second wait is longer than the 12-second limit below, so a slow failure shows up as a
    // time over the limit rather than as a timeout in this wait.
    QVERIFY2(program.waitForError(QStringLiteral("\n"), 20000), qPrintable(program.out()));
    QVERIFY2(program.waitForOutput(QStringLiteral("SMTP session closed")), qPrintable(program.out()));
    // Two seconds without progress, with room for a slow (sanitizer) build.
    QVERIFY2(elapsed.elapsed() < 12000, qPrintable(QString::number(elapsed.elapsed())));
    // Code 28 is libcurl's timeout. The same two error lines must still be all of standard error
    // when the run ends.
    const QRegularExpression timeout = sessionFailure(files.messagePath(), 28);
    QVERIFY2(timeout.match(program.err()).hasMatch(), qPrintable(program.err()));
    QVERIFY(QFile::exists(files.messagePath()));
    // One connection: the session is not retried within the cycle.
    QCOMPARE(server.connectionCount(), 1);

    // Between cycles the program answers at once.
    elapsed.restart();
    // The program loops, so after the failed cycle it is waiting for the next one and must stop
    // quickly.
    QVERIFY(program.sendSignal(SIGTERM));
    const ProgramRunner::Result result = program.finish(10000);
    QVERIFY(result.finished);
    QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
    // Stopped by a signal, the loop exits with 0 even though a file was kept, unlike the single
    // passes above, which exit with 4.
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(masked(result.out).endsWith(runEnd(QStringLiteral("en_US"), {1, 0, 1, 0, 0})), qPrintable(result.out));
    QVERIFY2(timeout.match(result.err).hasMatch(), qPrintable(result.err));
    QVERIFY(QFile::exists(files.messagePath()));
}

// Runs the tests under a QCoreApplication with no GUI. The .moc include supplies the meta-object
// code for the Q_OBJECT class declared in this .cpp file.
QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
