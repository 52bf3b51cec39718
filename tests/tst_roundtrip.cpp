// Every stored message of the project (test fixtures and samples) through the
// resend rewrite and back through the parser: the invariants of RoundTrip hold
// for each, as GMime's own round-trip test does over its data folder.

#include <RoundTrip.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSet>
#include <QTest>

namespace {

// Every .eml file below the folders, relative to the source tree, sorted.
QStringList storedMessages()
{
    QStringList files;
    for (const QString& folder : {QStringLiteral(TEST_DATA_DIR), QStringLiteral(SAMPLES_DIR)}) {
        QDirIterator it(folder, {QStringLiteral("*.eml")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(it.next());
    }
    files.sort();
    return files;
}

QString shortName(const QString& path)
{
    const QString data = QStringLiteral(TEST_DATA_DIR "/");
    return path.startsWith(data) ? path.mid(data.size()) : QStringLiteral("samples/") + path.section('/', -1);
}

// The files that do not go out, and why: the parser builds no message from
// them, or the rewrite refuses to send them as they are (a signed, encrypted
// or attached part that GMime reads only by repairing it, or that holds
// bytes the wire does not carry).
const QHash<QString, RoundTrip::Outcome>& keptFiles()
{
    static const QHash<QString, RoundTrip::Outcome> kept{
        {QStringLiteral("endtoend/empty.eml"), RoundTrip::Outcome::Unparsable},
        {QStringLiteral("endtoend/no-header-notes.eml"), RoundTrip::Outcome::Unparsable},
        {QStringLiteral("fidelity/attached-message-of-non-fields.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/header-only-part-in-signed-part.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/signed-part-starts-with-invalid-line.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/attached-message-with-invalid-header-line.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/attached-message-holds-multipart-cut-short.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/signed-part-holds-multipart-cut-short.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/attached-multipart-cut-short.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/bare-cr-in-attached-message.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/bare-cr-in-boundary-parameter.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/long-content-type-among-duplicates.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/multipart-without-boundary-in-signed-part.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/nul-after-a-delimiter.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/nul-in-a-field-of-an-encrypted-part.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/signed-multipart-cut-short.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/signed-multipart-without-boundary.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/signed-part-sharing-its-parent-boundary.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/signed-part-with-header-line-without-colon.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/signed-part-without-parts-of-its-own.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/uuencoded-part-in-lf-signed-multipart.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/boundary-longer-than-a-line.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/nul-in-header-fields.eml"), RoundTrip::Outcome::Refused},
        // A carriage return that ends no line, in the top header block.
        {QStringLiteral("fidelity/bare-cr-before-to-field.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/nul-before-html-body-tag.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/nul-inside-content-type.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/unfoldable-identifier-line.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/nul-in-signed-content-type.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/nul-in-part-header-field.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/boundary-not-utf8.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/line-over-998-in-signed-part.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/eight-bit-multipart-whose-boundary-never-occurs.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/eight-bit-multipart-without-boundary.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/eight-bit-part-field-name.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/eight-bit-parameter-name.eml"), RoundTrip::Outcome::Refused},
        {QStringLiteral("fidelity/eight-bit-value-after-long-parameter-name.eml"), RoundTrip::Outcome::Refused},
    };
    return kept;
}

} // namespace

class TestRoundTrip : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyStoredMessageIsRead();
    void invariants_data();
    void invariants();
    void eightBitGoesOutSevenBit_data();
    void eightBitGoesOutSevenBit();
};

void TestRoundTrip::everyStoredMessageIsRead()
{
    const QStringList files = storedMessages();
    QSet<QString> names;
    QSet<QString> folders;
    for (const QString& file : files) {
        names.insert(shortName(file));
        folders.insert(shortName(file).section(QLatin1Char('/'), 0, 0));
    }
    // Every folder of stored messages is read, the samples' too.
    for (const QString& folder : QDir(QStringLiteral(TEST_DATA_DIR)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!QDir(QStringLiteral(TEST_DATA_DIR "/") + folder).entryList({QStringLiteral("*.eml")}).isEmpty())
            QVERIFY2(folders.contains(folder), qPrintable(folder));
    }
    QVERIFY(folders.contains(QStringLiteral("samples")));
    for (auto it = keptFiles().cbegin(); it != keptFiles().cend(); ++it)
        QVERIFY2(names.contains(it.key()), qPrintable(it.key()));
}

void TestRoundTrip::invariants_data()
{
    QTest::addColumn<QString>("path");
    for (const QString& file : storedMessages())
        QTest::newRow(qPrintable(shortName(file))) << file;
}

void TestRoundTrip::invariants()
{
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const RoundTrip::Result result = RoundTrip::run(file.readAll());
    QVERIFY2(result.broken.isEmpty(), qPrintable(result.broken));
    const RoundTrip::Outcome expected = keptFiles().value(shortName(path), RoundTrip::Outcome::Sent);
    QVERIFY2(result.outcome == expected, qPrintable(result.refusal));
    QVERIFY2(result.eightBitProblem.isEmpty(), qPrintable(result.eightBitProblem));
}

void TestRoundTrip::eightBitGoesOutSevenBit_data()
{
    QTest::addColumn<QString>("name");
    // The fields that no encoding makes 7-bit, sent as stored.
    QTest::addColumn<QList<QByteArray>>("kept");
    for (const char* name :
         {"eight-bit-bytes-in-encoded-parts", "eight-bit-header-in-unknown-charset",
          "eight-bit-in-signed-part-and-attached-message", "eight-bit-latin1-text-without-encoding",
          "eight-bit-preamble-and-epilogue", "eight-bit-text-headers-and-attachments",
          "eight-bit-epilogue-after-signed-last-part", "eight-bit-text-spells-boundary-in-quoted-printable",
          "quoted-printable-eight-bit-spells-boundary"})
        QTest::newRow(name) << QString::fromLatin1(name) << QList<QByteArray>();
    // A local part that is not ASCII takes no encoding (RFC 6532 only).
    QTest::newRow("eight-bit-local-part-in-header-address")
        << QStringLiteral("eight-bit-local-part-in-header-address")
        << QList<QByteArray>{QByteArray("From: J\xc3\xb6rg <j\xc3\xb6rg@example.org>")};
}

// The round trip's invariants hold for these too; here, besides, the fields
// left 8-bit are known.
void TestRoundTrip::eightBitGoesOutSevenBit()
{
    QFETCH(QString, name);
    QFETCH(QList<QByteArray>, kept);
    QFile file(QStringLiteral(TEST_DATA_DIR "/fidelity/") + name + QStringLiteral(".eml"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const RoundTrip::Result result = RoundTrip::run(file.readAll());
    QVERIFY2(result.broken.isEmpty(), qPrintable(result.broken));
    QCOMPARE(result.outcome, RoundTrip::Outcome::Sent);
    QVERIFY2(result.eightBitProblem.isEmpty(), qPrintable(result.eightBitProblem));
    QCOMPARE(result.eightBitFields, kept);
}

QTEST_GUILESS_MAIN(TestRoundTrip)
#include "tst_roundtrip.moc"
