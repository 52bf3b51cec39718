// The configured addresses through the real program: each address of a list
// is used or the configuration is refused, naming it and its key, at start,
// at --check-config, at --check and at a reload; none is dropped. Against
// the test SMTP server on loopback, with and without SMTPUTF8.

#include "ProgramRunner.h"
#include "ServiceDir.h"
#include "SmtpTestServer.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

namespace {

// The load's prefix holds parentheses, so addresses() passes it through QRegularExpression::escape
// before appending the row's error, which is itself a pattern.
const QString Refused = QStringLiteral("bool ResentConfig::loadConfig() -> ");

// "[timestamp] " becomes "[t] ".
QString masked(const QString& text)
{
    // MultilineOption lets ^ match after every newline, so each line's stamp is masked and not
    // only the first. The class stops at ']' and at a newline, so a stamp never runs across lines
    // or swallows a later bracket: "[x] Failed\n[y] Done" becomes "[t] Failed\n[t] Done".
    static const QRegularExpression stamp(QStringLiteral("^\\[[^\\]\\n]+\\] "), QRegularExpression::MultilineOption);
    // text is const and replace() edits in place, so the stamp is replaced in a copy.
    return QString(text).replace(stamp, QStringLiteral("[t] "));
}

// The row's key and its text as a one-entry object, the form in which ServiceDir::configure takes
// a change to the configuration.
QJsonObject changes(const QString& key, const QString& text)
{
    return {{key, text}};
}

} // namespace

// One data-driven test: each row runs the program four ways (--check-config, --check, a single
// pass and a reload) against a fresh test SMTP server and a fresh service directory.
class TestAddresses : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void addresses_data();
    void addresses();
};

// Rows whose error is empty are accepted; every other row needs the same refusal from each of the
// four runs.
void TestAddresses::addresses_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("smtpUtf8");
    // The reason of the refusal, after the load's prefix; empty: accepted.
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("mailFrom");
    QTest::addColumn<QStringList>("recipients");
    // A text the message as sent holds; for a message that stays, a text of
    // its error line.
    QTest::addColumn<QString>("sent");

    // The envelope sender expected in every accepted row that leaves smtpSender alone.
    const QString author = QStringLiteral("quillpost@example.org");
    // Rows that change resentCc, resentBcc or smtpSender list this address first, so it is the
    // recipient the base configuration gives.
    const QStringList records{QStringLiteral("records@example.net")};

    // clang-format off
    QTest::newRow("domain not ASCII, sent as its A-label")
        << "resentTo" << "alice@quill.test, Jürgen <juergen@bücher.quill.test>" << true << QString() << author
        << QStringList{QStringLiteral("alice@quill.test"), QStringLiteral("juergen@xn--bcher-kva.quill.test")}
        << "<juergen@xn--bcher-kva.quill.test>";
    // The quoted comma must not split the first address. The parenthesised comment must not become
    // part of the second address. The Resent-Cc header keeps the quoted name.
    QTest::newRow("quoted display name with a comma")
        << "resentCc" << "\"Doe, John\" <john@example.org>, Ann (the boss) <ann@example.org>" << true << QString()
        << author
        << QStringList{QStringLiteral("records@example.net"), QStringLiteral("john@example.org"),
                       QStringLiteral("ann@example.org")}
        << "Resent-Cc: \"Doe, John\" <john@example.org>";
    // The envelope sender takes the A-label, while the message gets a Resent-Sender field.
    QTest::newRow("sender with a domain not ASCII")
        << "smtpSender" << "Jörg <bounces@bücher.quill.test>" << true << QString()
        << "bounces@xn--bcher-kva.quill.test" << records << "Resent-Sender: ";
    // With SMTPUTF8 the local part goes out unchanged. The sent text only checks that a message
    // arrived.
    QTest::newRow("local part not ASCII, SMTPUTF8 offered")
        << "resentBcc" << "josé@quill.test" << true << QString() << author
        << QStringList{QStringLiteral("records@example.net"), QStringLiteral("josé@quill.test")} << "Subject: ";
    // Here the sent text is looked for in the error line: --check exits 3, the pass exits 4 and
    // the message stays.
    QTest::newRow("local part not ASCII, no SMTPUTF8")
        << "resentBcc" << "josé@quill.test" << false << QString() << author
        << QStringList{QStringLiteral("records@example.net"), QStringLiteral("josé@quill.test")}
        << "josé@quill.test";
    // The error column is a regular expression, hence the escaped brackets around the address.
    QTest::newRow("typo: no top-level domain")
        << "resentTo" << "records@example.net, alice@quill" << true
        << "Key resentTo: The address \\[alice@quill\\] cannot be used: it is not an address of the form "
           "local-part@domain.tld"
        << QString() << QStringList() << QString();
    // Only the part that cannot be read is named, not the whole list.
    QTest::newRow("typo: a text GMime cannot read")
        << "resentCc" << "a@example.org, bob at example.org" << true
        << "Key resentCc: The address \\[bob at example.org\\] cannot be used: it is not an address of the form "
           "local-part@domain.tld"
        << QString() << QStringList() << QString();
    // ".+" accepts whatever detail the IDNA conversion reports inside the parentheses.
    QTest::newRow("domain without an IDNA 2008 form")
        << "resentTo" << "records@example.net, x@a\u2665b.quill.test" << true
        << "Key resentTo: The address \\[x@a\u2665b.quill.test\\] cannot be used: its domain has no IDNA 2008 "
           "form \\(.+\\)"
        << QString() << QStringList() << QString();
    // The refusal shows the group's name with its first member only, not the whole group.
    QTest::newRow("group") << "resentCc" << "Team: a@example.org, b@example.org;" << true
                           << "Key resentCc: The address \\[Team: a@example.org\\] cannot be used: a group, whose members a message "
                              "would not show; list the addresses themselves"
                           << QString() << QStringList() << QString();
    // Emptying resentTo leaves no recipient at all, so the refusal names the three keys instead of
    // one address.
    QTest::newRow("no recipient") << "resentTo" << "" << true
                                  << "No recipient address: resentTo, resentCc and resentBcc give none, so no message "
                                     "could be sent"
                                  << QString() << QStringList() << QString();
    // clang-format on
}

// Each step reuses the same service directory. The message the pass sends or keeps is checked by
// its file, meeting-notes.eml.
void TestAddresses::addresses()
{
    QFETCH(QString, key);
    QFETCH(QString, text);
    QFETCH(bool, smtpUtf8);
    QFETCH(QString, error);
    QFETCH(QString, mailFrom);
    QFETCH(QStringList, recipients);
    QFETCH(QString, sent);

    SmtpTestServer::Options options;
    // The server leaves SMTPUTF8 out of the extensions it offers, so a local part that is not
    // ASCII cannot be sent.
    if (!smtpUtf8)
        options.without = QStringList{QStringLiteral("SMTPUTF8")};
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    ServiceDir service;
    QVERIFY(service.isValid());
    QVERIFY(service.configure(server.port(), changes(key, text)));
    QVERIFY(service.addMessage());
    // For accepted rows this is the prefix alone and is never matched.
    const QString refusal = QRegularExpression::escape(Refused) + error;

    // --check-config: the reason and the key, or the one line that says so.
    const ProgramRunner::Result checked = ProgramRunner::run({QStringLiteral("--check-config"), service.configPath()});
    QVERIFY(checked.finished);
    if (error.isEmpty()) {
        QCOMPARE(checked.exitCode, 0);
        QCOMPARE(checked.err, QString());
    } else {
        QCOMPARE(checked.exitCode, 1);
        // ^ and \n$ without the multiline option bind to the whole output, so standard error must
        // hold exactly this one line.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\[t\\] Failed to load configuration: ") + refusal + "\n$")
                     .match(masked(checked.err))
                     .hasMatch(),
                 qPrintable(checked.err));
    }

    // --check: every recipient tried, nothing sent.
    const ProgramRunner::Result check = ProgramRunner::run({QStringLiteral("--check"), service.configPath()});
    QVERIFY(check.finished);
    if (!error.isEmpty()) {
        QCOMPARE(check.exitCode, 1);
        // Here other lines may surround the refusal.
        QVERIFY2(masked(check.err).contains(QRegularExpression(refusal)), qPrintable(check.err));
    } else {
        // Plain substring search: the trailing space ends the address, so a longer address would
        // not match.
        QVERIFY2(check.out.contains(QStringLiteral("MAIL FROM:<%1> ").arg(mailFrom)), qPrintable(check.out));
        // A server without SMTPUTF8 refuses a command that is not ASCII.
        QCOMPARE(check.exitCode, smtpUtf8 ? 0 : 3);
        if (smtpUtf8) {
            for (const QString& recipient : recipients) {
                // Recipients are escaped because their dots would otherwise match any character.
                // Each must get a 250 reply, and the dotted run stands for the padding between
                // command and reply.
                QVERIFY2(check.out.contains(QRegularExpression(
                             QStringLiteral("\nRCPT TO:<%1> \\.+ 250 ").arg(QRegularExpression::escape(recipient)))),
                         qPrintable(check.out));
            }
        }
    }
    // Neither check delivers anything to the server.
    QVERIFY(server.messages().isEmpty());

    // A single pass: sent to every address, or nothing tried at all.
    const ProgramRunner::Result run = ProgramRunner::run(
        {QStringLiteral("-o"), QStringLiteral("1"), QStringLiteral("-d"), QStringLiteral("1"), service.configPath()});
    QVERIFY(run.finished);
    if (!error.isEmpty()) {
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(masked(run.err).contains(
                     QRegularExpression(QStringLiteral("^\\[t\\] Failed to load configuration: ") + refusal)),
                 qPrintable(run.err));
        QVERIFY(server.messages().isEmpty());
        // A refused configuration leaves the source message in place.
        QVERIFY(QFile::exists(service.sourcePath() + QStringLiteral("/meeting-notes.eml")));
    } else if (smtpUtf8) {
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
        QVERIFY(server.waitForMessages(1));
        const SmtpTestServer::Message message = server.messages().first();
        QCOMPARE(message.mailFrom, mailFrom);
        QCOMPARE(message.recipients, recipients);
        QVERIFY2(message.data.contains(sent.toUtf8()), message.data.constData());
        // A delivered message is removed from the source directory.
        QVERIFY(!QFile::exists(service.sourcePath() + QStringLiteral("/meeting-notes.eml")));
    } else {
        // The message stays, with a line naming the address.
        QCOMPARE(run.exitCode, 4);
        // For this row, sent is the address that the error line names.
        QVERIFY2(run.err.contains(sent), qPrintable(run.err));
        QVERIFY(server.messages().isEmpty());
        QVERIFY(QFile::exists(service.sourcePath() + QStringLiteral("/meeting-notes.eml")));
    }

    // A reload: refused with the same words, the previous configuration
    // staying in force; or put in force.
    ServiceDir running;
    QVERIFY(running.isValid());
    // A second instance points at a port nothing listens on. It has no message, so it never needs
    // the server.
    QVERIFY(running.configure(SmtpTestServer::closedPort()));
    ProgramRunner program;
    QVERIFY(program.start({running.configPath()}));
    // Nothing to send: the cycle ends without opening a session.
    QVERIFY2(program.waitForOutput(QStringLiteral("End of cycle")), qPrintable(program.out()));
    // The row's change is written only after the first cycle, so SIGHUP makes the program load it
    // as a reload.
    QVERIFY(running.configure(SmtpTestServer::closedPort(), changes(key, text)));
    QVERIFY(program.sendSignal(SIGHUP));
    if (error.isEmpty()) {
        QVERIFY2(program.waitForOutput(QStringLiteral("Hot-reloading configuration")), qPrintable(program.out()));
        // A reload that is put in force reports the new configuration, up to the tracing line and
        // the blank lines after it.
        QVERIFY2(program.waitForOutput(QStringLiteral("No communication tracing\n\n\n")), qPrintable(program.out()));
    } else {
        QVERIFY(program.waitForError(QStringLiteral("Failed to reload configuration")));
        // Waiting for a newline ensures the whole failure line is read before it is matched.
        QVERIFY(program.waitForError(QStringLiteral("\n")));
        QVERIFY2(masked(program.err())
                     .contains(QRegularExpression(
                         QStringLiteral("^\\[t\\] Failed to reload configuration, the previous one stays in force: ")
                         + refusal + "\n$")),
                 qPrintable(program.err()));
    }
    // SIGTERM must stop the program with exit 0 whatever the reload did, which shows that a
    // refused reload kept it running.
    QVERIFY(program.sendSignal(SIGTERM));
    const ProgramRunner::Result stopped = program.finish();
    QVERIFY(stopped.finished);
    QCOMPARE(stopped.exitCode, 0);
}

QTEST_GUILESS_MAIN(TestAddresses)
#include "tst_addresses.moc"
