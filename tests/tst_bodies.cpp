#include <AddressingFixture.h>
#include <EmailHelper.h>
#include <Exception.h>
#include <MessageFixture.h>
#include <OutputCapture.h>

#include <QFile>
#include <QTest>

namespace {

const QString TEXT_BADGE = QStringLiteral("--- Message ré-émis ---\nRédacteur : Martin Leroy");
const QString HTML_BADGE = QStringLiteral("<div class=\"badge\">Message ré-émis</div>");
const QByteArray REFUSAL = "Cannot modify a signed or encrypted fragment\n";

// One leaf of a message's MIME tree, with what the rewriting may change.
struct Leaf {
    QString path;
    QByteArray type;
    bool rewritable = false; // text/plain or text/html, inline, outside signed, encrypted or attached messages
    QString text;            // decoded text of a text part
    QByteArray content;      // decoded content
};

QByteArray decodedContent(GMimePart* part)
{
    const GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    if (GMimeDataWrapper* content = g_mime_part_get_content(part))
        g_mime_data_wrapper_write_to_stream(content, stream.get());
    const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
}

void collectLeaves(GMimeObject* object, const QString& path, bool untouchable, QList<Leaf>& leaves)
{
    if (GMIME_IS_MULTIPART(object)) {
        const bool sealed = untouchable || GMIME_IS_MULTIPART_SIGNED(object) || GMIME_IS_MULTIPART_ENCRYPTED(object);
        for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(object)); ++i)
            collectLeaves(g_mime_multipart_get_part(GMIME_MULTIPART(object), i), path + '.' + QString::number(i),
                          sealed, leaves);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* attached = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        collectLeaves(g_mime_message_get_mime_part(attached), path + QStringLiteral(".message"), true, leaves);
    } else if (GMIME_IS_PART(object)) {
        Leaf leaf;
        leaf.path = path;
        const GCharPtr type(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object)));
        leaf.type = QByteArray(type.get()).toLower();
        leaf.rewritable = !untouchable && !g_mime_part_is_attachment(GMIME_PART(object))
            && (leaf.type == "text/plain" || leaf.type == "text/html");
        if (GMIME_IS_TEXT_PART(object))
            leaf.text = MessageFixture::text(object);
        leaf.content = decodedContent(GMIME_PART(object));
        leaves.append(leaf);
    }
}

QList<Leaf> leavesOf(GMimeMessage* message)
{
    QList<Leaf> leaves;
    collectLeaves(g_mime_message_get_mime_part(message), QStringLiteral("body"), false, leaves);
    return leaves;
}

QString withLf(QString text)
{
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

bool isSevenBit(const QByteArray& bytes)
{
    for (char c : bytes) {
        if (uchar(c) >= 0x80)
            return false;
    }
    return true;
}

} // namespace

class TestBodies : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void prependText_data();
    void prependText();
    void prependHtml_data();
    void prependHtml();
    void prependBodies_data();
    void prependBodies();
    void signedPartKeepsItsBytes();
    void emptyTextBadgeStillStoresTheParts();
    void rewrittenPartsReadBackInTheirCharset();
    void twelveRecipientBadgeKeepsLinesShort();
    void longEightBitLineIsReencoded();
    void loadBadgeToEmbed();
    void missingBadgeThrows();
};

void TestBodies::prependText_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("badge");
    QTest::addColumn<QString>("expected");
    QTest::newRow("badge, two line feeds, body") << "Hello"
                                                 << "B"
                                                 << "B\n\nHello";
    QTest::newRow("empty badge") << "Hello\r\n" << QString() << "Hello\r\n";
    QTest::newRow("empty body") << QString() << "B"
                                << "B\n\n";
}

void TestBodies::prependText()
{
    QFETCH(QString, body);
    QFETCH(QString, badge);
    QFETCH(QString, expected);
    QCOMPARE(EmailHelper::prependText(body, badge), expected);
}

void TestBodies::prependHtml_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("badge");
    QTest::addColumn<QString>("expected");
    // clang-format off
    QTest::newRow("upper-case tag with attributes") << "<HTML><BODY class=\"x\">Hi</BODY></HTML>" << "H"
                                                    << "<HTML><BODY class=\"x\">HHi</BODY></HTML>";
    QTest::newRow("plain body tag") << "<html>\n<body>\n<p>Hi</p>\n</body>\n</html>" << "H"
                                    << "<html>\n<body>H\n<p>Hi</p>\n</body>\n</html>";
    QTest::newRow("first body tag only") << "<body><iframe><body>x</body></iframe></body>" << "H"
                                         << "<body>H<iframe><body>x</body></iframe></body>";
    QTest::newRow("no body tag") << "<div>Hi</div>" << "H" << "H<div>Hi</div>";
    QTest::newRow("empty badge") << "<body>Hi</body>" << QString() << "<body>Hi</body>";
    // clang-format on
}

void TestBodies::prependHtml()
{
    QFETCH(QString, body);
    QFETCH(QString, badge);
    QFETCH(QString, expected);
    QCOMPARE(EmailHelper::prependHtml(body, badge), expected);
}

void TestBodies::prependBodies_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("refusals");
    QTest::addColumn<bool>("signaturesKept");

    QTest::newRow("plain text") << "plain-text.eml" << 1 << 0 << true;
    QTest::newRow("alternative text and HTML") << "alternative-text-html.eml" << 2 << 0 << true;
    QTest::newRow("alternative, BODY with attributes") << "alternative-html-body-attributes.eml" << 2 << 0 << true;
    QTest::newRow("alternative, HTML without body tag") << "alternative-html-without-body.eml" << 2 << 0 << true;
    QTest::newRow("mixed: inline text, attachment, calendar, message")
        << "mixed-inline-attachments.eml" << 2 << 0 << true;
    QTest::newRow("top-level signed") << "signed-dkim-arc.eml" << 0 << 1 << true;
    QTest::newRow("mixed with a signed part") << "mixed-signed-part.eml" << 1 << 1 << false;
    QTest::newRow("encrypted") << "encrypted-pgp.eml" << 0 << 1 << true;
    QTest::newRow("ISO-8859-1 quoted-printable and base64") << "latin1-quoted-printable-base64.eml" << 2 << 0 << true;
}

void TestBodies::prependBodies()
{
    QFETCH(QString, fixture);
    QFETCH(int, count);
    QFETCH(int, refusals);
    QFETCH(bool, signaturesKept);

    const auto message = MessageFixture::load(fixture);
    QVERIFY(message);
    const QList<Leaf> before = leavesOf(message.get());
    const QByteArray serializedBefore = EmailHelper::serialize(message.get(), true);
    const QList<QByteArray> namesBefore = MessageFixture::headerNames(serializedBefore);

    OutputCapture capture(stderr);
    const int modified = EmailHelper::prependBodies(message.get(), TEXT_BADGE, HTML_BADGE);
    const QByteArray errors = capture.finish();
    QCOMPARE(modified, count);
    QCOMPARE(errors, REFUSAL.repeated(refusals));

    const QList<Leaf> after = leavesOf(message.get());
    QCOMPARE(after.size(), before.size());
    int rewritable = 0;
    for (qsizetype i = 0; i < before.size(); ++i) {
        QCOMPARE(after[i].path, before[i].path);
        QCOMPARE(after[i].type, before[i].type);
        if (!before[i].rewritable) {
            QCOMPARE(after[i].content, before[i].content);
            continue;
        }
        ++rewritable;
        QCOMPARE(after[i].text,
                 before[i].type == "text/html" ? EmailHelper::prependHtml(before[i].text, HTML_BADGE)
                                               : EmailHelper::prependText(before[i].text, TEXT_BADGE));
    }
    QCOMPARE(rewritable, count);

    // A rewritten single-part body may gain a Content-Transfer-Encoding field.
    QList<QByteArray> expectedNames = namesBefore;
    expectedNames.removeAll("Content-Transfer-Encoding");
    if (!signaturesKept) {
        for (const char* name : {"DKIM-Signature", "X-Google-DKIM-Signature", "ARC-Seal", "ARC-Message-Signature",
                                 "ARC-Authentication-Results"})
            expectedNames.removeAll(name);
        QCOMPARE(expectedNames.size(), namesBefore.size() - 5);
    }
    const QByteArray serialized = EmailHelper::serialize(message.get(), true);
    QList<QByteArray> names = MessageFixture::headerNames(serialized);
    names.removeAll("Content-Transfer-Encoding");
    QCOMPARE(names, expectedNames);
    if (count == 0)
        QCOMPARE(serialized, serializedBefore);

    // What is sent reads back as the rewritten texts (in CRLF form).
    QVERIFY(MessageFixture::hasOnlyCrlf(serialized));
    QVERIFY(MessageFixture::longestLine(serialized) <= 998);
    const auto reread = MessageFixture::parse(serialized);
    QVERIFY(reread);
    const QList<Leaf> sent = leavesOf(reread.get());
    QCOMPARE(sent.size(), after.size());
    for (qsizetype i = 0; i < after.size(); ++i)
        QCOMPARE(withLf(sent[i].text), withLf(after[i].text));
}

void TestBodies::signedPartKeepsItsBytes()
{
    QFile file(MessageFixture::path(QStringLiteral("mixed-signed-part.eml")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    const qsizetype start = stored.indexOf("Content-Type: multipart/signed");
    const qsizetype end = stored.indexOf("--sig_inner_2b7c--");
    QVERIFY(start > 0 && end > start);
    const QByteArray signedPart = stored.mid(start, end - start);

    const auto message = MessageFixture::parse(stored);
    OutputCapture capture(stderr);
    QCOMPARE(EmailHelper::prependBodies(message.get(), TEXT_BADGE, HTML_BADGE), 1);
    QCOMPARE(capture.finish(), REFUSAL);
    // A signature covers the part's bytes as they were written.
    QVERIFY(EmailHelper::serialize(message.get(), true).contains(signedPart));
}

void TestBodies::emptyTextBadgeStillStoresTheParts()
{
    const auto message = MessageFixture::load(QStringLiteral("alternative-text-html.eml"));
    QVERIFY(message);
    const QList<Leaf> before = leavesOf(message.get());
    QCOMPARE(EmailHelper::prependBodies(message.get(), QString(), HTML_BADGE), 2);
    const QList<Leaf> after = leavesOf(message.get());
    QCOMPARE(after[0].text, before[0].text);
    QVERIFY(after[1].text.contains(HTML_BADGE));
}

void TestBodies::rewrittenPartsReadBackInTheirCharset()
{
    const auto message = MessageFixture::load(QStringLiteral("latin1-quoted-printable-base64.eml"));
    QVERIFY(message);
    const QList<Leaf> before = leavesOf(message.get());
    QVERIFY(before[0].text.contains(QStringLiteral("Le café crème de la réunion")));
    QVERIFY(before[1].text.contains(QStringLiteral("À bientôt, Martin")));

    QCOMPARE(EmailHelper::prependBodies(message.get(), TEXT_BADGE, HTML_BADGE), 2);
    const QByteArray serialized = EmailHelper::serialize(message.get(), true);
    QVERIFY(isSevenBit(serialized));

    const auto reread = MessageFixture::parse(serialized);
    const QList<Leaf> sent = leavesOf(reread.get());
    QCOMPARE(withLf(sent[0].text), withLf(TEXT_BADGE + QStringLiteral("\n\n") + before[0].text));
    QCOMPARE(withLf(sent[1].text), withLf(EmailHelper::prependHtml(before[1].text, HTML_BADGE)));
}

void TestBodies::twelveRecipientBadgeKeepsLinesShort()
{
    AddressingFixture addressing;
    QStringList texts;
    for (int i = 1; i <= 12; ++i)
        texts.append(QStringLiteral("Collaborateur %1 <collaborateur.%1@service-comptabilite.example.org>").arg(i));
    addressing.add(EmailRecipient::to, texts);
    const QString none = QStringLiteral("Aucun");
    const QString recipients = EmailHelper::buildEmailsLinks(addressing.list(EmailRecipient::to), 120, 0, true,
                                                             QStringLiteral("color: green;text-decoration:none;"));
    const QString badge = EmailHelper::loadBadgeToEmbed(QStringLiteral("badge.html"))
                              .arg(none, QStringLiteral("Martin Leroy"), none, recipients, none,
                                   QStringLiteral("mardi 9 décembre 2025 10:00:00"));
    QVERIFY(recipients.toUtf8().size() > 998);

    const auto message = MessageFixture::load(QStringLiteral("alternative-text-html.eml"));
    QVERIFY(message);
    const QList<Leaf> before = leavesOf(message.get());
    QCOMPARE(EmailHelper::prependBodies(message.get(), TEXT_BADGE, badge), 2);

    const QByteArray serialized = EmailHelper::serialize(message.get(), true);
    QVERIFY(MessageFixture::hasOnlyCrlf(serialized));
    QVERIFY2(MessageFixture::longestLine(serialized) <= 998,
             QByteArray::number(MessageFixture::longestLine(serialized)).constData());

    const auto reread = MessageFixture::parse(serialized);
    QVERIFY(reread);
    const QList<Leaf> sent = leavesOf(reread.get());
    QCOMPARE(sent[1].type, QByteArray("text/html"));
    QCOMPARE(withLf(sent[1].text), withLf(EmailHelper::prependHtml(before[1].text, badge)));
}

void TestBodies::longEightBitLineIsReencoded()
{
    const auto message = MessageFixture::load(QStringLiteral("plain-8bit-long-line.eml"));
    QVERIFY(message);
    const QList<Leaf> before = leavesOf(message.get());
    QVERIFY(before[0].content.size() > 998);

    QCOMPARE(EmailHelper::prependBodies(message.get(), TEXT_BADGE, HTML_BADGE), 1);
    const QByteArray serialized = EmailHelper::serialize(message.get(), true);
    QVERIFY(MessageFixture::longestLine(serialized) <= 998);
    QVERIFY(isSevenBit(serialized));

    const auto reread = MessageFixture::parse(serialized);
    QCOMPARE(withLf(leavesOf(reread.get())[0].text), withLf(TEXT_BADGE + QStringLiteral("\n\n") + before[0].text));
}

void TestBodies::loadBadgeToEmbed()
{
    const QString html = EmailHelper::loadBadgeToEmbed(QStringLiteral("badge.html"));
    QVERIFY(html.startsWith(QStringLiteral("<div style=\"padding:10px;background-color:cornsilk;")));
    QVERIFY(html.contains(QStringLiteral("Horodatage de l'envoi&nbsp;:")));
    QVERIFY(html.endsWith(QStringLiteral("</div>")));

    const QString text = EmailHelper::loadBadgeToEmbed(QStringLiteral("badge.txt"));
    const QStringList lines = text.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 8);
    QCOMPARE(lines.first(),
             QStringLiteral("--- Message ré-émis automatiquement par quillpost : adressage initial ---"));
    QCOMPARE(lines.last(), QString(75, QLatin1Char('-')));
    QVERIFY(!text.contains(QLatin1Char('\r')));
}

void TestBodies::missingBadgeThrows()
{
    QFile missing(QStringLiteral(":resources/badge/badge.rtf"));
    QVERIFY(!missing.open(QIODevice::ReadOnly | QIODevice::Text));
    try {
        EmailHelper::loadBadgeToEmbed(QStringLiteral("badge.rtf"));
        QFAIL("no exception");
    } catch (Exception& e) {
        QCOMPARE(e.detail(),
                 QStringLiteral("QString EmailHelper::loadBadgeToEmbed(const QString&) -> ") + missing.errorString());
    }
}

QTEST_GUILESS_MAIN(TestBodies)
#include "tst_bodies.moc"
