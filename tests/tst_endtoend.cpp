// The whole job: the real quillpost program re-sends stored messages to a real
// SMTP server on loopback, and what the server received is read back by
// Python's email package, not by the GMime code that wrote it.

#include "ProgramRunner.h"
#include "RoundTrip.h"
#include "ServiceDir.h"
#include "SmtpTestServer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <iterator>

namespace {

// The start of each error line written for a file during a cycle, before "File [path]: ".
const QString CyclePrefix = QStringLiteral("void EmailResender::onTimeout() -> ");
// The start of the detail for a file that fails while being rewritten, such as one with no header
// or no content.
const QString RewritePrefix =
    QStringLiteral("void EmailResender::resend(QByteArray&, RecipientsMap, const QString&) -> ");
const QString ResendPrefix =
    QStringLiteral("void EmailResender::resend(GMimeMessage*, const SmtpConfig&, RecipientsMap&) -> ");
// The library's own words, whatever program shows them.
const QString IllegalRawData = QStringLiteral("Invalid raw data block constituting the email");

// Standard error without the timestamps that start its lines.
QString withoutTimestamps(const QString& text)
{
    // MultilineOption lets ^ match after every line feed, so the stamp (a bracketed text with no
    // ']' or line feed, then one blank) is removed from each line.
    static const QRegularExpression stamp(QStringLiteral("^\\[[^\\]\\n]+\\] "), QRegularExpression::MultilineOption);
    // remove() works in place, so the const argument is copied first.
    return QString(text).remove(stamp);
}
// The first line of every badge, surrounded by "--- " in plain text; it stays the same whatever
// the process language.
const QString BadgeTitle = QStringLiteral("Message ré-émis automatiquement par quillpost : adressage initial");
// 75 hyphens end the plain-text badge, and a blank line follows them.
const QString TextBadgeEnd = QString(75, QLatin1Char('-'));

// The expected MAIL FROM: the bare address of the configured smtpSender, without its display name.
const QString SenderAddress = QStringLiteral("relay@quillpost.test");
// The expected RCPT TO list, in this order: the configured resentTo, resentCc and resentBcc
// addresses.
const QStringList EnvelopeRecipients{QStringLiteral("records@quillpost.test"), QStringLiteral("audit@quillpost.test"),
                                     QStringLiteral("hidden@quillpost.test")};

QString fixturePath(const QString& name)
{
    // TEST_DATA_DIR is a string literal macro, joined to "/" by literal concatenation at compile
    // time.
    return QStringLiteral(TEST_DATA_DIR "/") + name;
}

QByteArray fixtureBytes(const QString& name)
{
    QFile file(fixturePath(name));
    // A file that cannot be opened yields an empty array, which then fails the tests that read it,
    // not the helper itself.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A message as Python's email package reads it (tests/describe_message.py).
class Described
{
public:
    // Pipes the message to the Python script on standard input and keeps the JSON object it
    // prints. Any failure to start, finish or exit with 0 returns an object with no JSON, which
    // isValid reports as invalid.
    static Described of(const QByteArray& data)
    {
        QProcess python;
        python.start(QStringLiteral(TEST_PYTHON), {QStringLiteral(DESCRIBE_MESSAGE_SCRIPT)});
        // Waits up to 10 seconds for the start and up to 30 seconds for the end.
        if (!python.waitForStarted(10000))
            return {};
        python.write(data);
        // Closing the write channel ends the script's input, so a script that reads to the end can
        // finish.
        python.closeWriteChannel();
        Described described;
        if (!python.waitForFinished(30000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
            qWarning() << "describe_message.py failed:" << python.readAllStandardError();
            return described;
        }
        // Output that does not parse as a JSON object leaves m_json empty, so the result counts as
        // invalid.
        described.m_json = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
        return described;
    }

    // Fixtures are read once: the tests compare many parts of the same ones.
    static Described ofFixture(const QString& name)
    {
        // Caches every result by fixture name, failed ones included, so each fixture goes through
        // Python once per test run.
        static QHash<QString, Described> fixtures;
        auto found = fixtures.find(name);
        if (found == fixtures.end())
            found = fixtures.insert(name, of(fixtureBytes(name)));
        return found.value();
    }

    // Valid once the script produced a non-empty JSON object.
    bool isValid() const { return !m_json.isEmpty(); }

    // "headers" holds [name, value] pairs in stored order; the names keep their stored case.
    QStringList headerNames() const
    {
        QStringList names;
        for (const QJsonValue& field : m_json.value(QLatin1String("headers")).toArray())
            names.append(field.toArray().at(0).toString());
        return names;
    }

    // Every value of the fields of that name, in order.
    QStringList values(const QString& name) const
    {
        QStringList found;
        for (const QJsonValue& field : m_json.value(QLatin1String("headers")).toArray()) {
            if (field.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
                found.append(field.toArray().at(1).toString());
        }
        return found;
    }

    // The first value, or an empty string when the field is absent.
    QString header(const QString& name) const { return values(name).value(0); }

    // "parts" entries are keyed by "path": "" is the top-level body and "1.2" the second child of
    // the first part. An unknown path gives an empty object.
    QJsonObject part(const QString& path) const
    {
        for (const QJsonValue& part : m_json.value(QLatin1String("parts")).toArray()) {
            if (part.toObject().value(QLatin1String("path")).toString() == path)
                return part.toObject();
        }
        return {};
    }

    QString text(const QString& path) const { return part(path).value(QLatin1String("text")).toString(); }

    // The sha256 list recorded for a signed multipart at that path; signedPartsSentUnchanged
    // expects two entries, the signed content and the signature. Empty when no entry has that
    // path.
    QStringList signedHashes(const QString& path) const
    {
        for (const QJsonValue& entry : m_json.value(QLatin1String("signed")).toArray()) {
            if (entry.toObject().value(QLatin1String("path")).toString() == path)
                return entry.toObject().value(QLatin1String("sha256")).toVariant().toStringList();
        }
        return {};
    }

    QStringList defects() const { return m_json.value(QLatin1String("defects")).toVariant().toStringList(); }

    QJsonArray parts() const { return m_json.value(QLatin1String("parts")).toArray(); }

private:
    QJsonObject m_json;
};

// One accepted message: its description, its raw bytes, and the envelope sender and recipients as
// the server saw them.
struct Received {
    Described message;
    QByteArray data;
    QString mailFrom;
    QStringList recipients;
};

// Everything the server accepted, by Message-ID.
QHash<QString, Received> receivedByMessageId(const SmtpTestServer& server)
{
    // A later message with an already seen Message-ID replaces the earlier one, so comparing the
    // size of the result with the count sent also proves the identifiers distinct.
    QHash<QString, Received> received;
    for (const SmtpTestServer::Message& message : server.messages()) {
        Received entry{Described::of(message.data), message.data, message.mailFrom, message.recipients};
        received.insert(entry.message.header(QStringLiteral("Message-ID")), entry);
    }
    return received;
}

// Sorted with duplicates kept, so a message sent in two cycles shows up twice.
QStringList receivedMessageIds(const SmtpTestServer& server)
{
    QStringList ids;
    for (const SmtpTestServer::Message& message : server.messages())
        ids.append(Described::of(message.data).header(QStringLiteral("Message-ID")));
    ids.sort();
    return ids;
}

// Returns the first line starting with label, or an empty string. Lines are split at '\n' alone,
// since the text comes from Python.
QString bodyLine(const QString& text, const QString& label)
{
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (line.startsWith(label))
            return line;
    }
    return QString();
}

// The value cell that follows a label cell of the HTML badge, trimmed.
QString htmlBadgeValue(const QString& html, const QString& label)
{
    // Matches the label, "&nbsp;:", the end of its cell and the next cell, and captures that
    // cell's content lazily up to the first "</td>". DotMatchesEverythingOption lets a value span
    // lines; with no match the capture is empty.
    const QRegularExpression row(QRegularExpression::escape(label)
                                     + QStringLiteral("&nbsp;:</td>\\s*<td[^>]*>\\s*(.*?)\\s*</td>"),
                                 QRegularExpression::DotMatchesEverythingOption);
    return row.match(html).captured(1);
}

// The service of a one-shot run of the program: its configuration gives a
// sender, an author and recipients of every kind.
class ResendJob : public ServiceDir
{
public:
    // Every recipient kind gets one address so that the envelope and each Resent- field can be
    // checked; tests override entries through configure.
    ResendJob()
        : ServiceDir({
            {QStringLiteral("smtpSender"), QStringLiteral("Relay Robot <relay@quillpost.test>")},
            {QStringLiteral("resentFrom"), QStringLiteral("Archive Desk <archive@quillpost.test>")},
            {QStringLiteral("resentTo"), QStringLiteral("Records Office <records@quillpost.test>")},
            {QStringLiteral("resentCc"), QStringLiteral("audit@quillpost.test")},
            {QStringLiteral("resentBcc"), QStringLiteral("Hidden Copy <hidden@quillpost.test>")},
        })
    {
    }

    // Copies a fixture into the source directory, under another relative name
    // when one is given.
    bool addFixture(const QString& fixture, QString as = QString()) const
    {
        // Without a new name the fixture keeps its base name, so "messages/x.eml" lands as "x.eml"
        // at the top of the source directory.
        return copy(fixturePath(fixture), as.isEmpty() ? QFileInfo(fixture).fileName() : as);
    }

    // The caller's switches come before the fixed "-o 1" and the configuration path, so a test can
    // add a switch such as "-r 0" to any run. lang only sets the locale environment.
    ProgramRunner::Result run(const QStringList& switches = {}, const QString& lang = QStringLiteral("en_US.UTF-8"))
    {
        return ProgramRunner::run(switches + QStringList{QStringLiteral("-o"), QStringLiteral("1"), configPath()},
                                  ProgramRunner::environment(lang));
    }

    // The files left in the source directory, relative and sorted.
    QStringList remaining() const
    {
        // Walks subdirectories as well, giving paths such as "sub/nested.eml" relative to the
        // source directory.
        QStringList files;
        QDirIterator it(sourcePath(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(QDir(sourcePath()).relativeFilePath(it.next()));
        files.sort();
        return files;
    }
};

// The messages of the main run: the fixture, its subject and the number of
// body parts that receive a badge.
struct BatchMessage {
    // Path under the test data directory; it also gives the file name the program sees.
    const char* fixture;
    const char* subject;
    // The number of parts the program reports as modified for this file: 0 for the fully signed
    // message, 2 for a text and an HTML body.
    int modifiedParts;
};

// Listed in the order of the copied base names, which is the order the program reports them, as
// tracesOfEachFile relies on.
const BatchMessage Batch[] = {
    {"messages/already-resent.eml", "Printer on the second floor", 1},
    {"messages/alternative-html-body-attributes.eml", "Hi", 2},
    {"messages/alternative-html-without-body.eml", "Quick note", 2},
    {"messages/alternative-text-html.eml", "Lunch on Friday", 2},
    {"messages/delivered-traces.eml", "Quarterly figures", 1},
    {"messages/latin1-quoted-printable-base64.eml", "Café crème", 2},
    {"endtoend/mixed-alternative-png-attachment.eml", "Colour swatch for the poster", 2},
    {"messages/mixed-inline-attachments.eml", "Documents for the review", 2},
    {"messages/mixed-signed-part.eml", "Fwd: Release v2.4.0", 1},
    {"endtoend/percent-in-display-names.eml", "Budget 2026: 100% of the envelope", 2},
    {"messages/signed-dkim-arc.eml", "Release v2.4.0", 0},
    {"messages/undisclosed-recipients.eml", "December newsletter", 1},
};

// Stored messages that real mailboxes hold and that a rewrite easily damages.
// Those at the end are kept with an error: a signed or attached part that
// cannot go out as stored (a CR alone, a multipart cut short, a header line
// that is no field, a part without content).
const QStringList FaultyMessages{QStringLiteral("display-name-closes-boundary.eml"),
                                 QStringLiteral("base64-text-holds-boundary-line.eml"),
                                 QStringLiteral("nul-in-text-bodies.eml"),
                                 QStringLiteral("nul-in-header-fields.eml"),
                                 QStringLiteral("undecodable-text-charsets.eml"),
                                 QStringLiteral("no-mime-fields.eml"),
                                 QStringLiteral("attached-message-with-bcc.eml"),
                                 QStringLiteral("bare-cr-in-8bit-part.eml"),
                                 QStringLiteral("lf-only-8bit-and-uuencoded-data.eml"),
                                 QStringLiteral("header-lines-over-998.eml"),
                                 QStringLiteral("subject-forging-a-trace-line.eml"),
                                 QStringLiteral("long-parameter-name-non-ascii.eml"),
                                 QStringLiteral("header-only-without-final-line-end.eml"),
                                 QStringLiteral("quoted-printable-escape-spells-boundary.eml"),
                                 QStringLiteral("quoted-printable-trailing-blank-spells-boundary.eml"),
                                 QStringLiteral("quoted-printable-eight-bit-spells-boundary.eml"),
                                 QStringLiteral("empty-text-part-before-a-delimiter.eml"),
                                 QStringLiteral("bare-cr-in-attached-message.eml"),
                                 QStringLiteral("signed-part-holds-multipart-cut-short.eml"),
                                 QStringLiteral("attached-message-holds-multipart-cut-short.eml"),
                                 QStringLiteral("attached-message-with-invalid-header-line.eml"),
                                 QStringLiteral("signed-part-starts-with-invalid-line.eml"),
                                 QStringLiteral("header-only-part-in-signed-part.eml"),
                                 QStringLiteral("address-domain-not-utf8-among-others.eml"),
                                 QStringLiteral("invalid-a-label-in-address.eml"),
                                 QStringLiteral("attached-message-part-header-kept.eml"),
                                 QStringLiteral("lines-over-998-in-parts.eml"),
                                 QStringLiteral("nul-in-signed-content-type.eml"),
                                 QStringLiteral("nul-in-part-header-field.eml"),
                                 QStringLiteral("boundary-not-utf8.eml"),
                                 QStringLiteral("line-over-998-in-signed-part.eml"),
                                 QStringLiteral("eight-bit-epilogue-after-signed-last-part.eml"),
                                 QStringLiteral("eight-bit-multipart-whose-boundary-never-occurs.eml"),
                                 QStringLiteral("eight-bit-multipart-without-boundary.eml"),
                                 QStringLiteral("eight-bit-part-field-name.eml"),
                                 QStringLiteral("eight-bit-parameter-name.eml"),
                                 QStringLiteral("unfoldable-header-line.eml"),
                                 QStringLiteral("unfoldable-identifier-line.eml")};
// The kept messages and what their error line says after the file's name.
const QHash<QString, QString> KeptFaultyMessages{
    {QStringLiteral("bare-cr-in-attached-message.eml"),
     QStringLiteral(
         "void EmailHelper::checkTransmittable(const QByteArray&) -> The message cannot be sent as stored: ")},
    {QStringLiteral("signed-part-holds-multipart-cut-short.eml"),
     QStringLiteral("a signed, encrypted or attached part holds a multipart or a header block cut short")},
    {QStringLiteral("attached-message-holds-multipart-cut-short.eml"),
     QStringLiteral("a signed, encrypted or attached part holds a multipart or a header block cut short")},
    {QStringLiteral("attached-message-with-invalid-header-line.eml"),
     QStringLiteral("a signed, encrypted or attached part holds a header line that is not a field")},
    {QStringLiteral("signed-part-starts-with-invalid-line.eml"),
     QStringLiteral("a signed, encrypted or attached part holds a header line that is not a field")},
    {QStringLiteral("header-only-part-in-signed-part.eml"),
     QStringLiteral("a signed, encrypted or attached part holds a part without header fields or without content")},
    {QStringLiteral("nul-in-header-fields.eml"), QStringLiteral("the header field Subject holds a NUL byte")},
    {QStringLiteral("nul-in-signed-content-type.eml"),
     QStringLiteral("the header field Content-Type holds a NUL byte")},
    {QStringLiteral("nul-in-part-header-field.eml"),
     QStringLiteral("the header field Content-Disposition holds a NUL byte")},
    {QStringLiteral("boundary-not-utf8.eml"),
     QStringLiteral("the boundary of a multipart was read otherwise than its stored bytes spell it")},
    {QStringLiteral("line-over-998-in-signed-part.eml"),
     QStringLiteral("a signed, encrypted or attached part holds a line of more than 998 octets")},
    {QStringLiteral("eight-bit-multipart-whose-boundary-never-occurs.eml"),
     QStringLiteral("a multipart in which no delimiter opens a part holds 8-bit text")},
    {QStringLiteral("eight-bit-multipart-without-boundary.eml"),
     QStringLiteral("a multipart in which no delimiter opens a part holds 8-bit text")},
    {QStringLiteral("eight-bit-part-field-name.eml"),
     QStringLiteral("the header field Conte\\xF6nt-Disposition of a part holds 8-bit text")},
    {QStringLiteral("eight-bit-parameter-name.eml"),
     QStringLiteral("the header field Content-Type of a part holds 8-bit text")},
    {QStringLiteral("unfoldable-identifier-line.eml"),
     QStringLiteral("the header field References holds a line of more than 998 octets without white space")},
};

// The text of a text part as Python reads it, or its bytes as ISO-8859-1
// when Python has no decoder for its charset.
QString partText(const QJsonObject& part)
{
    // A part whose charset Python cannot decode has no string "text", so "raw_text" stands in for
    // it.
    const QJsonValue text = part.value(QLatin1String("text"));
    return text.isString() ? text.toString() : part.value(QLatin1String("raw_text")).toString();
}

// Why a received message is not its stored form plus badges: the same tree
// of parts, the same bytes for every part but rewritten text, and every
// rewritten text ending with (plain) or around (HTML) its stored text.
QString differences(const Described& stored, const Described& sent)
{
    const QJsonArray before = stored.parts();
    const QJsonArray after = sent.parts();
    // The part trees must have the same number of entries, compared in order.
    if (before.size() != after.size())
        return QStringLiteral("%1 parts sent for %2").arg(after.size()).arg(before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        const QJsonObject old = before.at(i).toObject();
        const QJsonObject now = after.at(i).toObject();
        const QString path = old.value(QLatin1String("path")).toString();
        const QString type = old.value(QLatin1String("content_type")).toString();
        // At each index, path and content type must both match, so a part moved, added or retyped
        // is reported.
        if (now.value(QLatin1String("path")) != old.value(QLatin1String("path"))
            || now.value(QLatin1String("content_type")).toString() != type)
            return QStringLiteral("part %1 (%2) became %3")
                .arg(path, type, now.value(QLatin1String("content_type")).toString());
        // An entry without a sha256 carries no bytes to compare and is skipped.
        if (!old.contains(QLatin1String("sha256")))
            continue;
        // Parts other than text must keep their exact bytes.
        if (!type.startsWith(QLatin1String("text/"))) {
            if (now.value(QLatin1String("sha256")) != old.value(QLatin1String("sha256")))
                return QStringLiteral("the bytes of part %1 (%2) changed").arg(path, type);
            continue;
        }
        const QString original = partText(old);
        const QString rewritten = partText(now);
        const QRegularExpressionMatch bodyTag =
            QRegularExpression(QStringLiteral("<body[^>]*>"), QRegularExpression::CaseInsensitiveOption)
                .match(original);
        // For HTML with a body tag the split falls at the end of the tag; otherwise at 0. With
        // "<html><body>Hi</body></html>", at is 12, so the sent text must start with
        // "<html><body>" and end with "Hi</body></html>".
        const qsizetype at = type == QLatin1String("text/html") && bodyTag.hasMatch() ? bodyTag.capturedEnd() : 0;
        // For plain text, at is 0, so only the ending is checked: the badge may come before the
        // stored text but nothing may follow it.
        if (!rewritten.startsWith(original.left(at)) || !rewritten.endsWith(original.mid(at)))
            return QStringLiteral("the text of part %1 (%2) lost its stored text").arg(path, type);
    }
    // An empty string means the sent form matches the stored one apart from the badges.
    return {};
}

// DKIM and ARC fields: dropped once a body changes, and in every case for those starting with
// "ARC-".
const QStringList SignatureFields{QStringLiteral("DKIM-Signature"), QStringLiteral("X-Google-DKIM-Signature"),
                                  QStringLiteral("ARC-Seal"), QStringLiteral("ARC-Message-Signature"),
                                  QStringLiteral("ARC-Authentication-Results")};

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the other slots and fills the batch members they share.
    void initTestCase();

    void tracesOfEachFile();
    void resentBlockOnTop_data();
    void resentBlockOnTop();
    void resentBlockValues();
    void blindCopiesOnlyInTheEnvelope();
    void blindCopiesOnlyConfigured();
    void badgeAtTheTopOfEveryBody_data();
    void badgeAtTheTopOfEveryBody();
    void partsLeftAlone_data();
    void partsLeftAlone();
    void signedPartsSentUnchanged_data();
    void signedPartsSentUnchanged();
    void signatureFieldsDroppedOnceABodyChanged_data();
    void signatureFieldsDroppedOnceABodyChanged();
    void badgeRows_data();
    void badgeRows();
    void badgeRowsFollowTheLanguage_data();
    void badgeRowsFollowTheLanguage();

    void deletionKeepsOnlyTheFailedFiles();
    void withoutDeletionEveryFileIsSentAgain();
    void noRecipientConfigured();
    void recursion_data();
    void recursion();

    void faultyMessagesArriveWholeOrStay();
    void eightBitMessagesArriveSevenBit_data();
    void eightBitMessagesArriveSevenBit();

private:
    // The received message whose Message-ID matches the stored fixture's, or nullptr when none
    // arrived.
    const Received* batchMessage(const QString& fixture);

    // The server for the batch run; it listens for the whole test case.
    SmtpTestServer m_batchServer;
    ResendJob m_batchJob;
    ProgramRunner::Result m_batchRun;
    // Filled by initTestCase and read by most slots; keyed by the Message-ID, which the rewrite
    // keeps.
    QHash<QString, Received> m_batchReceived;
};

// One run of the program over every message of the batch; most tests below
// read what the server received from it.
void TestEndToEnd::initTestCase()
{
    // The server's error text explains a failure to listen.
    QVERIFY2(m_batchServer.start(), qPrintable(m_batchServer.error()));
    for (const BatchMessage& message : Batch)
        QVERIFY(m_batchJob.addFixture(QString::fromLatin1(message.fixture)));
    QVERIFY(m_batchJob.configure(m_batchServer.port()));
    // One run over all twelve batch files, with the default English locale.
    m_batchRun = m_batchJob.run();
    QVERIFY(m_batchRun.finished);
    QCOMPARE(m_batchRun.exitCode, 0);
    m_batchReceived = receivedByMessageId(m_batchServer);
    // Equal counts show that each batch file arrived once under its own Message-ID.
    QCOMPARE(m_batchReceived.size(), qsizetype(std::size(Batch)));
    for (const Received& received : std::as_const(m_batchReceived)) {
        QVERIFY(received.message.isValid());
        // Python must find the message readable and with no defect at all.
        QCOMPARE(received.message.defects(), QStringList());
    }
}

const Received* TestEndToEnd::batchMessage(const QString& fixture)
{
    // Looked up through the stored fixture's Message-ID, since the program keeps that field.
    const auto found = m_batchReceived.constFind(Described::ofFixture(fixture).header(QStringLiteral("Message-ID")));
    return found == m_batchReceived.constEnd() ? nullptr : &found.value();
}

void TestEndToEnd::tracesOfEachFile()
{
    // The count trace names all twelve files.
    QVERIFY(m_batchRun.out.contains(QStringLiteral("] Number of EML files to be re-sent: %1\n").arg(std::size(Batch))));
    // Per file, in the order of the listing: the modified parts, then the subject.
    const QRegularExpression trace(QStringLiteral("^\\[[^\\]]+\\] (Number of modified fragments: \\d+|Subject: .*)$"),
                                   QRegularExpression::MultilineOption);
    QStringList traces;
    for (auto it = trace.globalMatch(m_batchRun.out); it.hasNext();)
        traces.append(it.next().captured(1));
    QStringList expected;
    for (const BatchMessage& message : Batch) {
        // For each file: the count of modified parts, then its subject.
        expected.append(QStringLiteral("Number of modified fragments: %1").arg(message.modifiedParts));
        expected.append(QStringLiteral("Subject: ") + QString::fromUtf8(message.subject));
    }
    QCOMPARE(traces, expected);
    // Signed parts are reported, once each, on a trace line that names the
    // file, and the messages still go.
    QString reported;
    // The two signed fixtures each give one line, in listing order, naming the file by its path in
    // the source directory.
    for (const char* name : {"mixed-signed-part.eml", "signed-dkim-arc.eml"})
        reported += QStringLiteral("File [%1]: Cannot modify a signed or encrypted fragment\n")
                        .arg(QDir(m_batchJob.source()).filePath(QString::fromLatin1(name)));
    // Standard error must hold exactly these lines once stamps are gone, so no other error
    // occurred.
    QCOMPARE(withoutTimestamps(m_batchRun.err), reported);
    // Without MultilineOption ^ matches only at the start, so the first line must carry a stamp.
    QVERIFY(QRegularExpression(QStringLiteral("^\\[[^\\]\\n]+\\] File \\[")).match(m_batchRun.err).hasMatch());
}

void TestEndToEnd::resentBlockOnTop_data()
{
    QTest::addColumn<QString>("fixture");
    // True when the message had no changed body, so its DKIM signatures stay.
    QTest::addColumn<bool>("signaturesKept");
    QTest::newRow("delivery traces gone, Received kept, Bcc hidden") << "messages/delivered-traces.eml" << false;
    QTest::newRow("earlier resent block below the new one, its Resent-Bcc hidden")
        << "messages/already-resent.eml" << false;
    QTest::newRow("signed message: signature fields kept") << "messages/signed-dkim-arc.eml" << true;
    QTest::newRow("body changed beside a signed part: signature fields gone")
        << "messages/mixed-signed-part.eml" << false;
    QTest::newRow("multipart/mixed") << "messages/mixed-inline-attachments.eml" << false;
    QTest::newRow("Latin-1 header and bodies") << "messages/latin1-quoted-printable-base64.eml" << false;
}

void TestEndToEnd::resentBlockOnTop()
{
    QFETCH(QString, fixture);
    QFETCH(bool, signaturesKept);
    const Received* received = batchMessage(fixture);
    QVERIFY(received);

    // The new resent block comes first, in this order, without Resent-Bcc.
    QStringList expected{QStringLiteral("Resent-Date"),   QStringLiteral("Resent-From"),
                         QStringLiteral("Resent-Sender"), QStringLiteral("Resent-To"),
                         QStringLiteral("Resent-Cc"),     QStringLiteral("Resent-Message-ID")};
    // Lower-case names, compared with each stored name lowered.
    const QStringList gone{QStringLiteral("return-path"),   QStringLiteral("delivered-to"),
                           QStringLiteral("x-original-to"), QStringLiteral("bcc"),
                           QStringLiteral("resent-bcc"),    QStringLiteral("authentication-results")};
    // After the new block, the stored fields follow in their stored order, less those that are
    // dropped.
    for (const QString& name : Described::ofFixture(fixture).headerNames()) {
        // The verdicts of the hop that received it go in every case.
        if (gone.contains(name.toLower()) || name.startsWith(QLatin1String("ARC-"), Qt::CaseInsensitive))
            continue;
        if (!signaturesKept && SignatureFields.contains(name, Qt::CaseInsensitive))
            continue;
        expected.append(name);
    }
    // Compared as a whole list, so an extra, missing or moved field fails.
    QCOMPARE(received->message.headerNames(), expected);
}

void TestEndToEnd::resentBlockValues()
{
    QSet<QString> messageIds;
    for (const Received& received : std::as_const(m_batchReceived)) {
        const Described& message = received.message;
        // An RFC 5322 date: weekday, day, month, four-digit year, time and numeric zone.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\w{3}, \\d{1,2} \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}$"))
                     .match(message.header(QStringLiteral("Resent-Date")))
                     .hasMatch(),
                 qPrintable(message.header(QStringLiteral("Resent-Date"))));
        // Only the first value of each field is compared; an earlier resent block further down can
        // hold more.
        QCOMPARE(message.values(QStringLiteral("Resent-From")).value(0),
                 QStringLiteral("Archive Desk <archive@quillpost.test>"));
        QCOMPARE(message.values(QStringLiteral("Resent-Sender")).value(0),
                 QStringLiteral("Relay Robot <relay@quillpost.test>"));
        QCOMPARE(message.values(QStringLiteral("Resent-To")).value(0),
                 QStringLiteral("Records Office <records@quillpost.test>"));
        QCOMPARE(message.values(QStringLiteral("Resent-Cc")).value(0), QStringLiteral("audit@quillpost.test"));
        const QString id = message.header(QStringLiteral("Resent-Message-ID"));
        // An identifier in angle brackets with a single '@' and no blanks.
        QVERIFY2(QRegularExpression(QStringLiteral("^<[^<>@\\s]+@[^<>@\\s]+>$")).match(id).hasMatch(), qPrintable(id));
        messageIds.insert(id);
    }
    // As many distinct identifiers as messages: each message gets its own.
    QCOMPARE(messageIds.size(), m_batchReceived.size());
}

void TestEndToEnd::blindCopiesOnlyInTheEnvelope()
{
    for (const Received& received : std::as_const(m_batchReceived)) {
        // The envelope sender and recipients come from the configuration, the same for every
        // message.
        QCOMPARE(received.mailFrom, SenderAddress);
        QCOMPARE(received.recipients, EnvelopeRecipients);
        // The blind-copy address is in the envelope but nowhere in the transmitted bytes.
        QVERIFY(!received.data.contains("hidden@quillpost.test"));
        QVERIFY(received.message.values(QStringLiteral("Bcc")).isEmpty());
        QVERIFY(received.message.values(QStringLiteral("Resent-Bcc")).isEmpty());
    }
    // The message's own blind copies (a folded field) are not transmitted
    // either, while a body line that looks like one stays.
    const Received* traces = batchMessage(QStringLiteral("messages/delivered-traces.eml"));
    QVERIFY(traces);
    QVERIFY(!traces->data.contains("archive@example.org"));
    QVERIFY(!traces->data.contains("audit@example.org"));
    // Path "" is the top-level body; the body line shaped like a Bcc field must survive unchanged
    // at its end.
    QVERIFY(traces->message.text(QString()).endsWith(QStringLiteral("\nBcc: this body line is not a header field.\n")));
}

void TestEndToEnd::blindCopiesOnlyConfigured()
{
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    ResendJob job;
    QVERIFY(job.addFixture(QStringLiteral("messages/already-resent.eml")));
    QVERIFY(job.configure(
        server.port(),
        {{QStringLiteral("resentTo"), QJsonValue::Null}, {QStringLiteral("resentCc"), QJsonValue::Null}}));
    const ProgramRunner::Result result = job.run();
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());

    const QList<SmtpTestServer::Message> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    // The blind-copy address is the only envelope recipient.
    QCOMPARE(messages.first().recipients, QStringList{QStringLiteral("hidden@quillpost.test")});
    QVERIFY(!messages.first().data.contains("hidden@quillpost.test"));
    const Described message = Described::of(messages.first().data);
    // The new block now lacks Resent-To and Resent-Cc; the fifth field is the Resent-Date that
    // opens the stored earlier block.
    QCOMPARE(message.headerNames().mid(0, 5),
             (QStringList{QStringLiteral("Resent-Date"), QStringLiteral("Resent-From"), QStringLiteral("Resent-Sender"),
                          QStringLiteral("Resent-Message-ID"), QStringLiteral("Resent-Date")}));
    QVERIFY(message.values(QStringLiteral("Bcc")).isEmpty());
    QVERIFY(message.values(QStringLiteral("Resent-Bcc")).isEmpty());
}

void TestEndToEnd::badgeAtTheTopOfEveryBody_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("path");
    // clang-format off
    QTest::newRow("plain body") << "messages/delivered-traces.eml" << "";
    QTest::newRow("alternative: text") << "messages/alternative-text-html.eml" << "1";
    QTest::newRow("alternative: HTML, after <body>") << "messages/alternative-text-html.eml" << "2";
    QTest::newRow("HTML, after <BODY> with attributes") << "messages/alternative-html-body-attributes.eml" << "2";
    QTest::newRow("HTML without a body tag: at the start") << "messages/alternative-html-without-body.eml" << "2";
    QTest::newRow("Latin-1 quoted-printable text") << "messages/latin1-quoted-printable-base64.eml" << "1";
    QTest::newRow("Latin-1 base64 HTML") << "messages/latin1-quoted-printable-base64.eml" << "2";
    QTest::newRow("mixed: main text") << "messages/mixed-inline-attachments.eml" << "1";
    QTest::newRow("mixed: inline text beside it") << "messages/mixed-inline-attachments.eml" << "2";
    QTest::newRow("mixed: text beside a signed part") << "messages/mixed-signed-part.eml" << "1";
    QTest::newRow("alternative inside mixed: text") << "endtoend/mixed-alternative-png-attachment.eml" << "1.1";
    QTest::newRow("alternative inside mixed: HTML") << "endtoend/mixed-alternative-png-attachment.eml" << "1.2";
    // clang-format on
}

void TestEndToEnd::badgeAtTheTopOfEveryBody()
{
    QFETCH(QString, fixture);
    QFETCH(QString, path);
    const Received* received = batchMessage(fixture);
    QVERIFY(received);
    // The stored part gives both the original text and the content type the sent part must keep.
    const QJsonObject originalPart = Described::ofFixture(fixture).part(path);
    const QString original = originalPart.value(QLatin1String("text")).toString();
    const QString rewritten = received->message.text(path);
    // A non-empty original ensures the row found the part it names.
    QVERIFY(!original.isEmpty());
    QCOMPARE(received->message.part(path).value(QLatin1String("content_type")),
             originalPart.value(QLatin1String("content_type")));

    if (originalPart.value(QLatin1String("content_type")).toString() == QLatin1String("text/plain")) {
        // Eight badge lines, a blank line, then the body as it was.
        QVERIFY2(rewritten.startsWith(QStringLiteral("--- %1 ---\n").arg(BadgeTitle)), qPrintable(rewritten));
        // The first run of 75 hyphens followed by a blank line ends the badge.
        const qsizetype end = rewritten.indexOf(TextBadgeEnd + QStringLiteral("\n\n"));
        QVERIFY(end > 0);
        // Seven line feeds up to the end of the hyphens make the badge eight lines.
        QCOMPARE(rewritten.left(end + TextBadgeEnd.size()).count(QLatin1Char('\n')), 7);
        // After the hyphens and the two line feeds, the original text must follow unchanged.
        QCOMPARE(rewritten.mid(end + TextBadgeEnd.size() + 2), original);
        return;
    }
    // The badge right after the opening body tag, or first without one.
    const QRegularExpressionMatch bodyTag =
        QRegularExpression(QStringLiteral("<body[^>]*>"), QRegularExpression::CaseInsensitiveOption).match(original);
    // With no body tag at is 0, so the badge must come first.
    const qsizetype at = bodyTag.hasMatch() ? bodyTag.capturedEnd() : 0;
    QCOMPARE(rewritten.left(at), original.left(at));
    QVERIFY(rewritten.endsWith(original.mid(at)));
    // The badge is the extra length inserted at at: a 100-character original sent as 700
    // characters gives a 600-character badge.
    const QString badge = rewritten.mid(at, rewritten.size() - original.size());
    // Only the start of its inline style, the closing div and the title are checked; the rows are
    // left to badgeRows.
    QVERIFY2(badge.startsWith(QStringLiteral("<div style=\"padding:10px;background-color:cornsilk;")),
             qPrintable(badge));
    QVERIFY(badge.endsWith(QStringLiteral("</div>")));
    QVERIFY(badge.contains(BadgeTitle));
}

void TestEndToEnd::partsLeftAlone_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("path");
    // clang-format off
    QTest::newRow("binary attachment") << "endtoend/mixed-alternative-png-attachment.eml" << "2";
    QTest::newRow("text attachment") << "messages/mixed-inline-attachments.eml" << "3";
    QTest::newRow("text/calendar") << "messages/mixed-inline-attachments.eml" << "4";
    QTest::newRow("text of an attached message") << "messages/mixed-inline-attachments.eml" << "5.1";
    QTest::newRow("signed text") << "messages/signed-dkim-arc.eml" << "1";
    QTest::newRow("signature") << "messages/signed-dkim-arc.eml" << "2";
    QTest::newRow("signed text beside a changed part") << "messages/mixed-signed-part.eml" << "2.1";
    // clang-format on
}

void TestEndToEnd::partsLeftAlone()
{
    QFETCH(QString, fixture);
    QFETCH(QString, path);
    const Received* received = batchMessage(fixture);
    QVERIFY(received);
    const QJsonObject original = Described::ofFixture(fixture).part(path);
    const QJsonObject sent = received->message.part(path);
    // A non-empty hash shows the row found a part with bytes to compare.
    QVERIFY(!original.value(QLatin1String("sha256")).toString().isEmpty());
    // A key missing from both parts compares equal, so the check works for parts with no filename
    // or charset.
    for (const char* key : {"content_type", "disposition", "filename", "charset", "sha256"})
        QCOMPARE(sent.value(QLatin1String(key)), original.value(QLatin1String(key)));
}

void TestEndToEnd::signedPartsSentUnchanged_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("path");
    QTest::newRow("whole message signed") << "messages/signed-dkim-arc.eml"
                                          << "";
    QTest::newRow("signed part of a mixed message") << "messages/mixed-signed-part.eml"
                                                    << "2";
}

void TestEndToEnd::signedPartsSentUnchanged()
{
    QFETCH(QString, fixture);
    QFETCH(QString, path);
    const Received* received = batchMessage(fixture);
    QVERIFY(received);
    // The signed bytes (RFC 1847 section 2.1) and the signature, as they were.
    const QStringList original = Described::ofFixture(fixture).signedHashes(path);
    // The stored description must list two hashes: the signed content and the signature.
    QCOMPARE(original.size(), 2);
    QCOMPARE(received->message.signedHashes(path), original);
    if (path.isEmpty()) {
        // Nothing of a signed message changes below its header.
        const QByteArray stored = fixtureBytes(fixture);
        // Everything from the first blank line on must be byte for byte as stored.
        QCOMPARE(received->data.mid(received->data.indexOf("\r\n\r\n")), stored.mid(stored.indexOf("\r\n\r\n")));
    }
}

void TestEndToEnd::signatureFieldsDroppedOnceABodyChanged_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("kept");
    QTest::newRow("no body changed: DKIM kept") << "messages/signed-dkim-arc.eml" << true;
    QTest::newRow("a body changed: dropped") << "messages/mixed-signed-part.eml" << false;
}

void TestEndToEnd::signatureFieldsDroppedOnceABodyChanged()
{
    QFETCH(QString, fixture);
    QFETCH(bool, kept);
    const Received* received = batchMessage(fixture);
    QVERIFY(received);
    const Described original = Described::ofFixture(fixture);
    for (const QString& name : SignatureFields) {
        // The stored message carries every signature field, so each row checks something.
        QVERIFY2(!original.values(name).isEmpty(), qPrintable(name));
        // ARC fields are the receiving hop's verdicts: gone even when the
        // DKIM signatures stay.
        const bool stays = kept && !name.startsWith(QLatin1String("ARC-"));
        QCOMPARE(received->message.values(name), stays ? original.values(name) : QStringList());
    }
    // Authentication-Results is dropped whether or not the signatures stay.
    QCOMPARE(received->message.values(QStringLiteral("Authentication-Results")), QStringList());
}

void TestEndToEnd::badgeRows_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("value");
    const QString traces = QStringLiteral("messages/delivered-traces.eml");
    const QString percent = QStringLiteral("endtoend/percent-in-display-names.eml");
    // The expected link for an address; arg replaces both "%1" markers with it.
    const auto link = [](const char* address) {
        return QStringLiteral("<a href=\"mailto:%1\" style=\"color: green;text-decoration:none;\">%1</a>")
            .arg(QLatin1String(address));
    };
    // clang-format off
    QTest::newRow("text: Sender") << traces << "" << "Emetteur physique"
                                  << "Mailing list robot <robot@lists.example.org>";
    QTest::newRow("text: From") << traces << "" << "Rédacteur" << "Martin Leroy <martin.leroy@example.org>";
    QTest::newRow("text: Reply-To") << traces << "" << "Réponse automatique vers" << "Project team <team@example.org>";
    QTest::newRow("text: To") << traces << "" << "Destinataires pour action"
                              << "Claire Dubois <claire.dubois@example.net>";
    QTest::newRow("text: Cc of two") << traces << "" << "Destinataires pour information"
                                     << "Paul Girard <paul.girard@example.net>, <sophie.martin@example.com>";
    // The date row shows the time at the offset of the message's Date field, with that offset
    // written after it.
    QTest::newRow("text: date at the message's offset") << traces << "" << "Horodatage de l'envoi"
                                                        << "12/9/25 10:00:00 AM UTC+01:00";
    // "None" stands for an absent field in an English process.
    QTest::newRow("text: no Sender") << percent << "1" << "Emetteur physique" << "None";
    // A percent sequence sits in each kind of slot: display names, addresses, text and HTML.
    QTest::newRow("text: %1 in a display name") << percent << "1" << "Rédacteur"
                                                << "Budget %1 Office <budget@example.org>";
    QTest::newRow("text: %6 in a display name") << percent << "1" << "Réponse automatique vers"
                                                << "Replies %6 <replies@example.org>";
    QTest::newRow("text: %2 in a display name, %4 in an address")
        << percent << "1" << "Destinataires pour action" << "Claire %2 Dubois <claire%4@example.net>";
    QTest::newRow("text: no Cc") << percent << "1" << "Destinataires pour information" << "None";
    // A To field holding only an empty group counts as no recipient.
    QTest::newRow("text: To holding an empty group only") << "messages/undisclosed-recipients.eml" << ""
                                                          << "Destinataires pour action" << "None";
    QTest::newRow("HTML: no Sender") << percent << "2" << "Emetteur physique" << "None";
    QTest::newRow("HTML: From") << percent << "2" << "Rédacteur" << link("budget@example.org");
    QTest::newRow("HTML: Reply-To") << percent << "2" << "Réponse automatique vers" << link("replies@example.org");
    QTest::newRow("HTML: %4 in an address") << percent << "2" << "Destinataires pour action"
                                            << link("claire%4@example.net");
    QTest::newRow("HTML: no Cc") << percent << "2" << "Destinataires pour information" << "None";
    // In HTML, addresses become links while the absent fields and the date are plain cell text.
    QTest::newRow("HTML: date") << percent << "2" << "Horodatage de l'envoi" << "12/12/25 9:30:00 AM UTC+01:00";
    // clang-format on
}

// The initial addressing and date of the message in the badge rows, in an
// English process: "%" sequences of addresses are shown as they are.
void TestEndToEnd::badgeRows()
{
    QFETCH(QString, fixture);
    QFETCH(QString, path);
    QFETCH(QString, label);
    QFETCH(QString, value);
    const Received* received = batchMessage(fixture);
    QVERIFY(received);
    const QString body = received->message.text(path);
    // In HTML the value is read from the cell after the label cell.
    if (received->message.part(path).value(QLatin1String("content_type")).toString() == QLatin1String("text/html")) {
        QCOMPARE(htmlBadgeValue(body, label), value);
        return;
    }
    // Labels are padded with dots to 33 characters: values start in column 34.
    const QString line = bodyLine(body, label);
    // For example "Rédacteur" has 9 characters, a blank and 21 dots, making 31, so ": " sits at
    // indices 31 and 32.
    QVERIFY2(line.mid(31, 2) == QLatin1String(": "), qPrintable(line));
    QCOMPARE(line.mid(33), value);
}

void TestEndToEnd::badgeRowsFollowTheLanguage_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("none");
    QTest::addColumn<QString>("date");
    // The English process writes "None" and the short US date form; the French one writes "Aucun"
    // and day/month/year.
    QTest::newRow("English process") << "en_US.UTF-8"
                                     << "None"
                                     << "12/9/25 10:00:00 AM";
    QTest::newRow("French process") << "fr_FR.UTF-8"
                                    << "Aucun"
                                    << "09/12/2025 10:00:00";
}

// A message without Sender and Reply-To fields: only the "none" text and the
// date follow the language; the wording stays French.
void TestEndToEnd::badgeRowsFollowTheLanguage()
{
    QFETCH(QString, lang);
    QFETCH(QString, none);
    QFETCH(QString, date);
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    ResendJob job;
    QVERIFY(job.addFixture(QStringLiteral("messages/plain-text.eml")));
    QVERIFY(job.configure(server.port()));
    // Only the locale of the run changes between the rows.
    const ProgramRunner::Result result = job.run({}, lang);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());
    QCOMPARE(server.messages().size(), 1);
    const Described message = Described::of(server.messages().first().data);

    const QString text = message.text(QString());
    // The title line is the same in both languages.
    QCOMPARE(text.section(QLatin1Char('\n'), 0, 0), QStringLiteral("--- %1 ---").arg(BadgeTitle));
    // The dots pad each label so that every ": " falls in the same column, whatever the label's
    // length.
    QCOMPARE(bodyLine(text, QStringLiteral("Emetteur physique")),
             QStringLiteral("Emetteur physique .............: ") + none);
    QCOMPARE(bodyLine(text, QStringLiteral("Rédacteur")),
             QStringLiteral("Rédacteur .....................: Martin Leroy <martin.leroy@example.org>"));
    QCOMPARE(bodyLine(text, QStringLiteral("Réponse")), QStringLiteral("Réponse automatique vers ......: ") + none);
    QCOMPARE(bodyLine(text, QStringLiteral("Destinataires pour information")),
             QStringLiteral("Destinataires pour information : Paul Girard <paul.girard@example.net>"));
    // Only the start is compared, since the time zone follows the date.
    QVERIFY2(bodyLine(text, QStringLiteral("Horodatage"))
                 .startsWith(QStringLiteral("Horodatage de l'envoi .........: ") + date),
             qPrintable(text));
}

// One cycle with deletion on: the sent files go, the refused file and the
// files that do not parse stay, and the files after them are still sent.
// The next cycle tries the files left again.
void TestEndToEnd::deletionKeepsOnlyTheFailedFiles()
{
    // One scripted step makes the server refuse the message with the draft identifier, stored as
    // the second file, with a 554 reply.
    SmtpTestServer::Options refusing;
    refusing.steps =
        QStringList{QStringLiteral("DOT holding <draft-7731@mail.example.org>: 554 5.6.0 Message refused")};
    SmtpTestServer server(refusing);
    QVERIFY2(server.start(), qPrintable(server.error()));
    ResendJob job;
    // Numbered names fix the listing order, and so the order of the error lines.
    QVERIFY(job.addFixture(QStringLiteral("messages/plain-text.eml"), QStringLiteral("01-sent.eml")));
    QVERIFY(job.addFixture(QStringLiteral("messages/no-date-no-subject.eml"), QStringLiteral("02-refused.eml")));
    QVERIFY(job.addFixture(QStringLiteral("endtoend/no-header-notes.eml"), QStringLiteral("03-no-header.eml")));
    QVERIFY(job.addFixture(QStringLiteral("endtoend/empty.eml"), QStringLiteral("04-empty.eml")));
    QVERIFY(job.addFixture(QStringLiteral("messages/alternative-text-html.eml"), QStringLiteral("05-sent.eml")));
    // Deletion is on, so a sent file is removed once the server accepts it.
    QVERIFY(job.configure(server.port(), {{QStringLiteral("delete"), true}}));

    // Files were kept: a single pass says so in its exit code.
    ProgramRunner::Result result = job.run();
    QCOMPARE(result.exitCode, 4);
    // The refused file and the two that cannot be parsed remain; the files listed after them were
    // still sent.
    QCOMPARE(job.remaining(),
             (QStringList{QStringLiteral("02-refused.eml"), QStringLiteral("03-no-header.eml"),
                          QStringLiteral("04-empty.eml")}));
    // Only the two accepted messages arrived, sorted by identifier.
    QCOMPARE(receivedMessageIds(server),
             (QStringList{QStringLiteral("<20251209090000.4F2A1@mail.example.org>"),
                          QStringLiteral("<alt-1f3c@mail.example.org>")}));
    // Builds an expected error line from the cycle prefix, the file's full path and the detail.
    const auto fileError = [&job](const QString& name, const QString& detail) {
        return CyclePrefix + QStringLiteral("File [%1]: %2").arg(QDir(job.sourcePath()).filePath(name), detail);
    };
    // A file with no header and an empty file fail alike, with the library's raw-data text.
    const QStringList unparsable{fileError(QStringLiteral("03-no-header.eml"), RewritePrefix + IllegalRawData),
                                 fileError(QStringLiteral("04-empty.eml"), RewritePrefix + IllegalRawData)};
    QStringList errors = withoutTimestamps(result.err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Three lines: the refusal first, then the two parse failures in listing order.
    QCOMPARE(errors.size(), 3);
    // The refusal as the delivery reported it, with the server's reply.
    const QString refusal = errors.at(0);
    // Only the start and the end of the refusal are checked; the detail of the call in between is
    // left open.
    QVERIFY2(refusal.startsWith(fileError(QStringLiteral("02-refused.eml"), QStringLiteral("EmailHelper::sendSmtp("))),
             qPrintable(refusal));
    QVERIFY2(refusal.endsWith(QStringLiteral("; server reply: 554 5.6.0 Message refused")), qPrintable(refusal));
    QCOMPARE(errors.mid(1), unparsable);

    // A second cycle against an accepting server, over the same source directory.
    server.stop();
    SmtpTestServer accepting;
    QVERIFY2(accepting.start(), qPrintable(accepting.error()));
    QVERIFY(job.configure(accepting.port(), {{QStringLiteral("delete"), true}}));
    result = job.run();
    // The unparsable files are still kept, so the exit code again reports that.
    QCOMPARE(result.exitCode, 4);
    // Only the file that was refused before is sent this time.
    QCOMPARE(receivedMessageIds(accepting), QStringList{QStringLiteral("<draft-7731@mail.example.org>")});
    QCOMPARE(job.remaining(), (QStringList{QStringLiteral("03-no-header.eml"), QStringLiteral("04-empty.eml")}));
    // Standard error now holds just the two parse failures, each ending with a line feed.
    QCOMPARE(withoutTimestamps(result.err), unparsable.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

// Each run of the program is one cycle over the same directory: without
// deletion, the next cycle sends every file again and leaves it as it was.
void TestEndToEnd::withoutDeletionEveryFileIsSentAgain()
{
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    ResendJob job;
    QVERIFY(job.addFixture(QStringLiteral("messages/plain-text.eml")));
    QVERIFY(job.addFixture(QStringLiteral("messages/alternative-text-html.eml")));
    QVERIFY(job.configure(server.port(), {{QStringLiteral("delete"), false}}));
    // Sorted as remaining() returns them.
    const QStringList files{QStringLiteral("alternative-text-html.eml"), QStringLiteral("plain-text.eml")};
    const QStringList ids{QStringLiteral("<20251209090000.4F2A1@mail.example.org>"),
                          QStringLiteral("<alt-1f3c@mail.example.org>")};

    // The server counts messages over both runs: 2 after the first, 4 after the second.
    for (int cycle = 1; cycle <= 2; ++cycle) {
        const ProgramRunner::Result result = job.run();
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.err, QString());
        QVERIFY(result.out.contains(QStringLiteral("] Number of EML files to be re-sent: 2\n")));
        QCOMPARE(job.remaining(), files);
        QCOMPARE(server.messages().size(), 2 * cycle);
    }
    // Each identifier arrives twice, once per cycle.
    QCOMPARE(receivedMessageIds(server), QStringList({ids.at(0), ids.at(0), ids.at(1), ids.at(1)}));
    for (const QString& file : files) {
        QFile kept(QDir(job.sourcePath()).filePath(file));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // Without deletion, each file still holds its stored bytes.
        QCOMPARE(kept.readAll(), fixtureBytes(QStringLiteral("messages/") + file));
    }
}

void TestEndToEnd::noRecipientConfigured()
{
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    ResendJob job;
    QVERIFY(job.addFixture(QStringLiteral("messages/plain-text.eml")));
    QVERIFY(job.addFixture(QStringLiteral("messages/alternative-text-html.eml")));
    // Deletion is on and every recipient kind is null, so there is no one to send to.
    QVERIFY(job.configure(server.port(),
                          {{QStringLiteral("delete"), true},
                           {QStringLiteral("resentTo"), QJsonValue::Null},
                           {QStringLiteral("resentCc"), QJsonValue::Null},
                           {QStringLiteral("resentBcc"), QJsonValue::Null}}));
    // Refused at start rather than every message failing at each cycle.
    const ProgramRunner::Result result = job.run();
    // The run stops at once with exit code 1, naming the configuration error.
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(QStringLiteral("Failed to load configuration: bool ResentConfig::loadConfig() -> No "
                                                "recipient address: resentTo, resentCc and resentBcc give none, so no "
                                                "message could be sent\n")),
             qPrintable(result.err));
    // Both files stay although deletion is on, and nothing reaches the server.
    QCOMPARE(job.remaining().size(), 2);
    QCOMPARE(server.messages().size(), 0);
}

void TestEndToEnd::recursion_data()
{
    // recursive is written to the configuration file; switches are passed on the command line.
    QTest::addColumn<bool>("recursive");
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<int>("sent");
    // 3 means the top file and the two nested ones; 1 means the top file only.
    QTest::newRow("file: recursive") << true << QStringList() << 3;
    QTest::newRow("file: not recursive") << false << QStringList() << 1;
    // The -r switch wins over the file's setting, in either direction.
    QTest::newRow("-r 1 over a file saying not recursive") << false << QStringList{"-r", "1"} << 3;
    QTest::newRow("-r 0 over a file saying recursive") << true << QStringList{"-r", "0"} << 1;
}

void TestEndToEnd::recursion()
{
    QFETCH(bool, recursive);
    QFETCH(QStringList, switches);
    QFETCH(int, sent);
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    ResendJob job;
    QVERIFY(job.addFixture(QStringLiteral("messages/plain-text.eml"), QStringLiteral("top.eml")));
    QVERIFY(job.addFixture(QStringLiteral("messages/alternative-text-html.eml"), QStringLiteral("sub/nested.eml")));
    QVERIFY(job.addFixture(QStringLiteral("messages/to-with-group.eml"), QStringLiteral("sub/deeper/deep.eml")));
    // Only .eml files are messages to re-send.
    QVERIFY(job.addFixture(QStringLiteral("messages/undisclosed-recipients.eml"), QStringLiteral("sub/notes.txt")));
    QVERIFY(job.configure(server.port(), {{QStringLiteral("recursive"), recursive}}));
    const ProgramRunner::Result result = job.run(switches);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());

    QStringList expected{QStringLiteral("<20251209090000.4F2A1@mail.example.org>")};
    // The two nested messages join the top one when the run recurses.
    if (sent == 3)
        expected << QStringLiteral("<alt-1f3c@mail.example.org>") << QStringLiteral("<group-4410@mail.example.org>");
    // Sorted, since receivedMessageIds sorts too.
    expected.sort();
    QCOMPARE(receivedMessageIds(server), expected);
}

// Messages that a rewrite easily damages, re-sent with deletion on: each
// arrives with its tree of parts, its data and its text, below the badges,
// with CRLF line ends only and no blind copy of its own; or its file stays
// with an error that says why.
void TestEndToEnd::faultyMessagesArriveWholeOrStay()
{
    SmtpTestServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    ResendJob job;
    for (const QString& name : FaultyMessages)
        QVERIFY(job.addFixture(QStringLiteral("fidelity/") + name));
    // Deletion on: a file that arrives is removed, and one that is kept shows it cannot go out.
    QVERIFY(job.configure(server.port(), {{QStringLiteral("delete"), true}}));
    const ProgramRunner::Result result = job.run();
    QVERIFY(result.finished);
    // A single pass that kept a file says so.
    QCOMPARE(result.exitCode, 4);

    // Files are copied under their base names, so the kept names compare directly with the
    // listing.
    QStringList kept = KeptFaultyMessages.keys();
    kept.sort();
    QCOMPARE(job.remaining(), kept);
    for (auto it = KeptFaultyMessages.cbegin(); it != KeptFaultyMessages.cend(); ++it) {
        // Stamp, cycle prefix, "File [" and a path ending in "/name", "]: ", then any text before
        // the expected words. For the bare-CR entry those words are the checkTransmittable prefix
        // itself, so the full reason is left open.
        const QRegularExpression line(QStringLiteral("^\\[[^\\]\\n]+\\] ") + QRegularExpression::escape(CyclePrefix)
                                          + QStringLiteral("File \\[[^\\n]*/") + QRegularExpression::escape(it.key())
                                          + QStringLiteral("\\]: [^\\n]*") + QRegularExpression::escape(it.value()),
                                      QRegularExpression::MultilineOption);
        QVERIFY2(line.match(result.err).hasMatch(), qPrintable(it.key() + QLatin1Char('\n') + result.err));
    }
    // A subject's line feed does not make a trace line of its own.
    QVERIFY(result.out.contains(
        QStringLiteral("] Subject: Hello [12/9/25 10:00:00 AM] Number of modified fragments: 99\n")));
    // The forged trace text never starts a line of its own.
    QVERIFY(!result.out.contains(QStringLiteral("\n[12/9/25 10:00:00 AM] Number of modified fragments: 99")));

    const QHash<QString, Received> received = receivedByMessageId(server);
    // Every file that was not kept arrives, once.
    QCOMPARE(received.size(), FaultyMessages.size() - KeptFaultyMessages.size());
    for (const QString& name : FaultyMessages) {
        if (KeptFaultyMessages.contains(name))
            continue;
        const Described stored = Described::ofFixture(QStringLiteral("fidelity/") + name);
        // Matched through the stored Message-ID, which the rewrite keeps.
        const auto found = received.constFind(stored.header(QStringLiteral("Message-ID")));
        QVERIFY2(found != received.constEnd(), qPrintable(name));
        const Received& sent = found.value();
        QVERIFY2(sent.message.isValid(), qPrintable(name));
        // No defect that the stored message did not have (a line that is
        // no field in a part header goes out as it came).
        for (const QString& defect : sent.message.defects())
            QVERIFY2(stored.defects().contains(defect), qPrintable(name + QLatin1Char(' ') + defect));
        const QString difference = differences(stored, sent.message);
        QVERIFY2(difference.isEmpty(), qPrintable(name + QStringLiteral(": ") + difference));
        // Read as Latin-1 so that each byte is one character; the pattern finds a CR without a
        // following LF or an LF without a preceding CR.
        QVERIFY2(
            !QRegularExpression(QStringLiteral("\r(?!\n)|(?<!\r)\n")).match(QString::fromLatin1(sent.data)).hasMatch(),
            qPrintable(name));
        // No NUL byte is transmitted, even from fixtures that hold some.
        QVERIFY(!sent.data.contains('\0'));
        QVERIFY(sent.message.values(QStringLiteral("Bcc")).isEmpty());
        // Every message goes out with MIME-Version 1.0, the fixture with no MIME fields included.
        QCOMPARE(sent.message.header(QStringLiteral("MIME-Version")), QStringLiteral("1.0"));
    }

    // A missing identifier gives an empty Received, whose empty data fails the check on the next
    // line but one.
    const QByteArray attached = received.value(QStringLiteral("<fidelity-attached-bcc@example.org>")).data;
    // The outer message's Bcc is dropped while the attached message keeps its own Bcc as stored.
    QVERIFY(!attached.contains("outer.secret@example.org"));
    QVERIFY(attached.contains("\r\nBcc: Inner Archive <inner.archive@example.org>\r\n"));
    // The To field, stored on lines over 998 octets, reads the same after being sent.
    const Received longLines = received.value(QStringLiteral("<fidelity-long-header@example.org>"));
    QCOMPARE(longLines.message.header(QStringLiteral("To")),
             Described::ofFixture(QStringLiteral("fidelity/header-lines-over-998.eml")).header(QStringLiteral("To")));
    // RFC 5321 section 4.5.3.1.6, whatever the stored lines.
    for (auto it = received.cbegin(); it != received.cend(); ++it) {
        // Splitting at '\n' leaves each CR on its line, so 999 bytes means at most 998 octets plus
        // CR.
        for (const QByteArray& line : it.value().data.split('\n'))
            QVERIFY2(line.size() <= 999, qPrintable(it.key()));
    }
    // Every address of To and Cc arrives, as stored, and shows in the badge.
    const Received addresses = received.value(QStringLiteral("<fidelity-domain-not-utf8@example.org>"));
    // The stored bytes of To and Cc, the byte that is not UTF-8 included, arrive unchanged.
    QVERIFY(addresses.data.contains("\r\nTo: Carl Petit <carl.petit@example.com>, Bob Marin <bob.marin@ex\xe9"
                                    "ample.com>\r\n"));
    QVERIFY(addresses.data.contains("\r\nCc: Team: Dan Roy <dan.roy@ex\xe9"
                                    "ample.org>;\r\n"));
    // Removing quoted-printable soft line breaks joins the badge lines so that each address is
    // found whole.
    const QByteArray badge = QByteArray(addresses.data).replace("=\r\n", "");
    // In the badge, that byte is written as a backslash escape.
    QVERIFY(badge.contains("Bob Marin <bob.marin@ex\\xE9ample.com>"));
    QVERIFY(badge.contains("Dan Roy <dan.roy@ex\\xE9ample.org>"));
    // An A-label that is no valid U-label shows as stored, in the link too.
    const Received aLabel = received.value(QStringLiteral("<fidelity-invalid-a-label@example.org>"));
    // The link keeps the stored A-label as well as the shown text.
    QVERIFY(aLabel.data.contains("mailto:bob.marin@xn--mail.example.org"));
    // An attached message's part header arrives as stored, its 8-bit text encoded.
    const Received attachedHeader = received.value(QStringLiteral("<fidelity-attached-part-header@example.org>"));
    // The folded field and the line that is no field come out exactly as stored.
    QVERIFY(attachedHeader.data.contains("X-Archive-Note: kept\r\n as it was folded\r\nThis line is no field\r\n\r\n"));
}

void TestEndToEnd::eightBitMessagesArriveSevenBit_data()
{
    QTest::addColumn<QStringList>("without");
    // without lists the capabilities the server leaves out of its reply; the first row leaves
    // nothing out.
    QTest::newRow("server offers 8BITMIME") << QStringList();
    QTest::newRow("server without 8BITMIME") << QStringList{QStringLiteral("8BITMIME")};
}

// Messages with 8-bit text, fields and attachments, signed and attached parts
// among them: whether the server offers 8BITMIME or not, nothing declares
// 8-bit data (libcurl cannot), so each arrives 7-bit outside its signed and
// attached parts, which arrive byte for byte, with the same parts, bytes and
// texts as stored, and its fields reading the same.
void TestEndToEnd::eightBitMessagesArriveSevenBit()
{
    QFETCH(QStringList, without);
    SmtpTestServer::Options options;
    options.without = without;
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));
    ResendJob job;
    const QStringList names{QStringLiteral("eight-bit-bytes-in-encoded-parts.eml"),
                            QStringLiteral("eight-bit-header-in-unknown-charset.eml"),
                            QStringLiteral("eight-bit-in-signed-part-and-attached-message.eml"),
                            QStringLiteral("eight-bit-latin1-text-without-encoding.eml"),
                            QStringLiteral("eight-bit-local-part-in-header-address.eml"),
                            QStringLiteral("eight-bit-preamble-and-epilogue.eml"),
                            QStringLiteral("eight-bit-text-headers-and-attachments.eml"),
                            QStringLiteral("eight-bit-text-spells-boundary-in-quoted-printable.eml"),
                            QStringLiteral("eight-bit-epilogue-after-signed-last-part.eml")};
    for (const QString& name : std::as_const(names))
        QVERIFY(job.addFixture(QStringLiteral("fidelity/") + name));
    QVERIFY(job.configure(server.port(), {{QStringLiteral("delete"), true}}));
    const ProgramRunner::Result result = job.run();
    // Every file is sent, so none is left and the run exits with 0.
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(job.remaining(), QStringList());

    const QHash<QString, Received> received = receivedByMessageId(server);
    QCOMPARE(received.size(), names.size());
    for (const QString& name : std::as_const(names)) {
        const QByteArray storedBytes = fixtureBytes(QStringLiteral("fidelity/") + name);
        const Described stored = Described::ofFixture(QStringLiteral("fidelity/") + name);
        const auto found = received.constFind(stored.header(QStringLiteral("Message-ID")));
        QVERIFY2(found != received.constEnd(), qPrintable(name));
        const Received& sent = found.value();
        const QString difference = differences(stored, sent.message);
        QVERIFY2(difference.isEmpty(), qPrintable(name + QStringLiteral(": ") + difference));
        QList<QByteArray> kept;
        // The helper compares stored and sent bytes and returns a description of any problem, and
        // collects in kept the lines it reports.
        const QString problem = RoundTrip::sevenBitProblem(storedBytes, sent.data, kept);
        QVERIFY2(problem.isEmpty(), qPrintable(name + QStringLiteral(": ") + problem));
        // A local part that is not ASCII takes no encoding.
        const QList<QByteArray> expected = name == QLatin1String("eight-bit-local-part-in-header-address.eml")
            ? QList<QByteArray>{QByteArray("From: J\xc3\xb6rg <j\xc3\xb6rg@example.org>")}
            : QList<QByteArray>();
        // Only the From line with the non-ASCII local part is expected in kept; every other file
        // gives none.
        QCOMPARE(kept, expected);
        // The signed and attached file is exempt, since those parts are sent byte for byte.
        if (name != QLatin1String("eight-bit-in-signed-part-and-attached-message.eml"))
            QVERIFY2(!sent.data.contains("Content-Transfer-Encoding: 8bit")
                         && !sent.data.contains("Content-Transfer-Encoding: binary"),
                     qPrintable(name));
    }
    // No message declares BODY= on MAIL FROM, with or without 8BITMIME offered.
    for (const SmtpTestServer::Message& message : server.messages())
        QVERIFY2(message.mailParameters.filter(QStringLiteral("BODY="), Qt::CaseInsensitive).isEmpty(),
                 qPrintable(message.mailParameters.join(' ')));

    const Described sealed =
        Described::ofFixture(QStringLiteral("fidelity/eight-bit-in-signed-part-and-attached-message.eml"));
    const Received sealedSent = received.value(sealed.header(QStringLiteral("Message-ID")));
    // The signed part at path "2" keeps both its hashes.
    QCOMPARE(sealedSent.message.signedHashes(QStringLiteral("2")), sealed.signedHashes(QStringLiteral("2")));
    // A non-empty stored list shows the comparison above covered something.
    QVERIFY(!sealed.signedHashes(QStringLiteral("2")).isEmpty());

    // Fields in UTF-8 read the same through encoded words.
    const Received fields = received.value(QStringLiteral("<fidelity-eight-bit-utf8@example.org>"));
    // After going out as encoded words, the fields decode to the same text as stored.
    QCOMPARE(fields.message.header(QStringLiteral("Subject")),
             QStringLiteral("R\u00e9union \u00e0 Z\u00fcrich \u2014 ordre du jour"));
    QCOMPARE(fields.message.header(QStringLiteral("X-Mailer")), QStringLiteral("Courriel \u00c9diteur 2.1"));
    QCOMPARE(fields.message.header(QStringLiteral("From")), QStringLiteral("Zo\u00eb \u00c5lund <zoe@example.org>"));
    QCOMPARE(fields.message.header(QStringLiteral("To")),
             QStringLiteral("J\u00fcrgen M\u00fcller <juergen@example.org>, \"Doe, Jane\" <jane@example.org>"));
    QCOMPARE(fields.message.header(QStringLiteral("Cc")),
             QStringLiteral("Ren\u00e9 <rene@example.org>, Chlo\u00e9 <chloe@example.org>"));
    // The subject stored in 8-bit without a named charset reads as the expected text once sent.
    const Described unknown = Described::ofFixture(QStringLiteral("fidelity/eight-bit-header-in-unknown-charset.eml"));
    QCOMPARE(received.value(unknown.header(QStringLiteral("Message-ID"))).message.header(QStringLiteral("Subject")),
             QStringLiteral("Caf\u00e9 au lait, sans \u00e9tiquette de jeu de caract\u00e8res"));
}

// A QCoreApplication without GUI runs the slots.
QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
