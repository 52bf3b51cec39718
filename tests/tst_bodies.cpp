/*
 * Tests how EmailHelper puts a badge at the top of message bodies. prependText and prependHtml are
 * checked on plain strings, and prependBodies on parsed fixtures. The MIME leaves are gathered
 * before and after each rewrite and compared index by index: only inline text/plain and text/html
 * leaves outside signed, encrypted or attached messages may change, and every other leaf must keep
 * its decoded bytes. The serialized result must have CRLF line ends, lines of at most 998
 * characters, and must read back to the same texts. Further tests cover loading badge resources,
 * escaping of address values, and the notices for parts left alone.
 */
#include <AddressingFixture.h>
#include <EmailHelper.h>
#include <Exception.h>
#include <MessageFixture.h>

#include <QFile>
#include <QTest>

namespace {

// The badges hold non-ASCII text, so rewritten parts must be encoded on output. REFUSAL is the
// Info notice expected for each signed or encrypted part that is refused.
const QString TEXT_BADGE = QStringLiteral("--- Message ré-émis ---\nRédacteur : Martin Leroy");
const QString HTML_BADGE = QStringLiteral("<div class=\"badge\">Message ré-émis</div>");
const QString REFUSAL = QStringLiteral("Cannot modify a signed or encrypted fragment");

// One leaf of a message's MIME tree, with what the rewriting may change.
struct Leaf {
    // Starts with "body", then ".i" for each multipart index and ".message" for an attached
    // message, e.g. "body.1.message.0".
    QString path;
    QByteArray type;
    bool rewritable = false; // text/plain or text/html, inline, outside signed, encrypted or attached messages
    QString text;            // decoded text of a text part
    QByteArray content;      // decoded content
};

// The content is written through its data wrapper into a memory stream, which undoes the transfer
// encoding. A part without content gives an empty array.
QByteArray decodedContent(GMimePart* part)
{
    const GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    if (GMimeDataWrapper* content = g_mime_part_get_content(part))
        g_mime_data_wrapper_write_to_stream(content, stream.get());
    const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
}

// Depth-first walk in tree order, so lists taken before and after a rewrite line up by index.
// untouchable is passed down: it is set below any signed or encrypted multipart, and always below
// an attached message.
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
        // Lower-cased so that an upper-case type such as "TEXT/HTML" still matches the text types
        // below.
        leaf.type = QByteArray(type.get()).toLower();
        leaf.rewritable = !untouchable && !g_mime_part_is_attachment(GMIME_PART(object))
            && (leaf.type == "text/plain" || leaf.type == "text/html");
        // Only text parts get decoded text; the text of other leaves stays empty, so comparing it
        // is trivially equal.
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

// Turns each CRLF into LF, so comparisons ignore the line-end form; a lone CR is left as it is.
QString withLf(QString text)
{
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// The texts of the notices of one severity.
QStringList noticeTexts(const QList<MessageNotice>& notices, MessageNotice::Severity severity)
{
    QStringList texts;
    for (const MessageNotice& notice : notices) {
        if (notice.severity == severity)
            texts.append(notice.text);
    }
    return texts;
}

// A fixture of the message fidelity cases.
GObjectPtr<GMimeMessage> loadFidelity(const QString& name)
{
    return MessageFixture::load(QStringLiteral("../fidelity/") + name);
}

// Returns the transfer-encoding name, e.g. "base64", of the given child of the top-level part. The
// top-level part is taken to be a multipart.
QByteArray transferEncoding(GMimeMessage* message, int part)
{
    GMimeObject* object = g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(message)), part);
    return g_mime_content_encoding_to_string(g_mime_part_get_content_encoding(GMIME_PART(object)));
}

// True for empty input. Any byte of 0x80 or more makes it false.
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

    void badgeValuesAreText_data();
    void badgeValuesAreText();
    void noRewrittenPartHoldsABoundaryLine_data();
    void noRewrittenPartHoldsABoundaryLine();
    void textAfterANulIsKept();
    void undecodableTextIsLeftAsItIs();
    void longParameterNameLeavesThePartAlone();
    void mimeVersionComesWithNewMimeFields_data();
    void mimeVersionComesWithNewMimeFields();
    void untouchedDataKeepsItsBytes_data();
    void untouchedDataKeepsItsBytes();
};

// The expected form is badge, two line feeds, then the body. An empty badge leaves the body
// untouched, CRLF included, and an empty body gives "B\n\n".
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

// The badge goes right after the first opening body tag, found without regard to letter case or
// attributes. A later body tag, such as one inside an iframe, is left alone, and with no body tag
// the badge goes at the very start.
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

// count is the number of parts prependBodies must modify, refusals the number of Info notices, and
// signaturesKept whether the DKIM and ARC fields survive.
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
    // One inline part outside the signed part changes, so the five DKIM and ARC fields must be
    // dropped.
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

    QList<MessageNotice> notices;
    const int modified = EmailHelper::prependBodies(message.get(), TEXT_BADGE, HTML_BADGE, notices);
    QCOMPARE(modified, count);
    QCOMPARE(notices.size(), refusals);
    // QStringList(refusals, REFUSAL) holds refusals copies of the text, so every Info notice must
    // be the refusal.
    QCOMPARE(noticeTexts(notices, MessageNotice::Severity::Info), QStringList(refusals, REFUSAL));

    const QList<Leaf> after = leavesOf(message.get());
    QCOMPARE(after.size(), before.size());
    int rewritable = 0;
    for (qsizetype i = 0; i < before.size(); ++i) {
        QCOMPARE(after[i].path, before[i].path);
        QCOMPARE(after[i].type, before[i].type);
        // Leaves that may not change must keep their decoded content exactly.
        if (!before[i].rewritable) {
            QCOMPARE(after[i].content, before[i].content);
            continue;
        }
        ++rewritable;
        // A rewritten text is stored encoded, its line breaks as LF.
        QCOMPARE(withLf(after[i].text),
                 withLf(before[i].type == "text/html" ? EmailHelper::prependHtml(before[i].text, HTML_BADGE)
                                                      : EmailHelper::prependText(before[i].text, TEXT_BADGE)));
    }
    // The number of rewritable leaves found must equal the number modified, so no eligible leaf is
    // skipped.
    QCOMPARE(rewritable, count);

    // A rewritten single-part body may gain a Content-Transfer-Encoding field.
    QList<QByteArray> expectedNames = namesBefore;
    // Removed from both sides, since the rewrite may add this field.
    expectedNames.removeAll("Content-Transfer-Encoding");
    if (!signaturesKept) {
        for (const char* name : {"DKIM-Signature", "X-Google-DKIM-Signature", "ARC-Seal", "ARC-Message-Signature",
                                 "ARC-Authentication-Results"})
            expectedNames.removeAll(name);
        // Exactly five names must have been removed, one of each, so that the fixture really
        // carries all of these signatures.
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
    // 998 characters is the line limit the serialized output must respect.
    QVERIFY(MessageFixture::longestLine(serialized) <= 998);
    const auto reread = MessageFixture::parse(serialized);
    QVERIFY(reread);
    const QList<Leaf> sent = leavesOf(reread.get());
    QCOMPARE(sent.size(), after.size());
    // After a serialize and parse, every leaf's text, compared in LF form, must read back as it
    // was in memory.
    for (qsizetype i = 0; i < after.size(); ++i)
        QCOMPARE(withLf(sent[i].text), withLf(after[i].text));
}

// The span runs from the signed multipart's Content-Type up to its close delimiter in the file.
// After one inline part is rewritten, that span must still appear verbatim in the output.
void TestBodies::signedPartKeepsItsBytes()
{
    QFile file(MessageFixture::path(QStringLiteral("mixed-signed-part.eml")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    const qsizetype start = stored.indexOf("Content-Type: multipart/signed");
    const qsizetype end = stored.indexOf("--sig_inner_2b7c--");
    // start > 0 also rules out a signed part at the very start of the file.
    QVERIFY(start > 0 && end > start);
    const QByteArray signedPart = stored.mid(start, end - start);

    const auto message = MessageFixture::parse(stored);
    QList<MessageNotice> notices;
    QCOMPARE(EmailHelper::prependBodies(message.get(), TEXT_BADGE, HTML_BADGE, notices), 1);
    QCOMPARE(noticeTexts(notices, MessageNotice::Severity::Info), QStringList{REFUSAL});
    // A signature covers the part's bytes as they were written.
    QVERIFY(EmailHelper::serialize(message.get(), true).contains(signedPart));
}

// With an empty text badge the text/plain part keeps its text, yet it is still counted among the 2
// modified parts. The HTML part gets its badge.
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

// The Latin-1 parts, one quoted-printable and one base64, must be rewritten, leave the whole
// output 7-bit, and decode back to badge plus original text.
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
    // The six arg values fill the badge template's placeholders in their order.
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

// The fixture's single text line is longer than 998 bytes and 8-bit. After the rewrite the output
// must be 7-bit, have no line over 998, and decode back to badge plus text.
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

// The HTML badge must be one div with the given style and label. The text badge must be eight
// LF-separated lines with no CR, ending in a line of 75 dashes.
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
    // The same resource path is opened here only to obtain the error text that the exception's
    // detail must contain.
    QFile missing(QStringLiteral(":resources/badge/badge.rtf"));
    QVERIFY(!missing.open(QIODevice::ReadOnly | QIODevice::Text));
    try {
        EmailHelper::loadBadgeToEmbed(QStringLiteral("badge.rtf"));
        QFAIL("no exception");
    } catch (Exception& e) {
        // The expected detail is the function signature, then " -> ", then the file error.
        QCOMPARE(e.detail(),
                 QStringLiteral("QString EmailHelper::loadBadgeToEmbed(const QString&) -> ") + missing.errorString());
    }
}

// In the text form each control character becomes a space: CR, LF, DEL and 0x01 each give one.
// "Injected\x7f\x01 <" thus becomes "Injected" with three spaces before "<". The HTML form shows
// only a mailto link with the address, its markup characters written as entities.
void TestBodies::badgeValuesAreText_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");
    QTest::newRow("line ends and other controls in a name")
        << QStringLiteral("Evil\r\n--BB--\r\nInjected\x7f\x01 <evil@example.org>")
        << QStringLiteral("Evil  --BB--  Injected   <evil@example.org>")
        << QStringLiteral("<a href=\"mailto:evil@example.org\">evil@example.org</a>");
    QTest::newRow("markup in a quoted local part")
        << QStringLiteral("<\"a<b>&\\\"c\"@example.org>") << QStringLiteral("<\"a<b>&\\\"c\"@example.org>")
        << QStringLiteral("<a href=\"mailto:&quot;a&lt;b&gt;&amp;\\&quot;c&quot;"
                          "@example.org\">&quot;a&lt;b&gt;&amp;\\&quot;c&quot;"
                          "@example.org</a>");
}

// What a badge shows of an address is text: no line structure in the text
// badge, no markup in the HTML one (the address comes from the stored message).
void TestBodies::badgeValuesAreText()
{
    QFETCH(QString, address);
    QFETCH(QString, text);
    QFETCH(QString, html);
    AddressingFixture addressing;
    addressing.add(EmailRecipient::from, {address});
    QList<FullEmailAddress*>& list = addressing.list(EmailRecipient::from);
    // The same address list is rendered in both forms: text with the arguments 120, 34, false, and
    // HTML with 120, 0, true.
    QCOMPARE(EmailHelper::buildEmailsLinks(list, 120, 34, false, QString()), text);
    QCOMPARE(EmailHelper::buildEmailsLinks(list, 120, 0, true, QString()), html);
}

void TestBodies::noRewrittenPartHoldsABoundaryLine_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::newRow("display name decoding to a close delimiter") << "display-name-closes-boundary.eml";
    QTest::newRow("base64 text holding boundary lines") << "base64-text-holds-boundary-line.eml";
}

// The badge and the text of a rewritten part may hold "--BB" lines: the part
// goes out in base64, so the multipart keeps its parts and the attachment.
void TestBodies::noRewrittenPartHoldsABoundaryLine()
{
    QFETCH(QString, fixture);
    const auto message = loadFidelity(fixture);
    QVERIFY(message);
    const QList<Leaf> before = leavesOf(message.get());
    // The badge is built from the stored From mailboxes. In the first fixture the decoded display
    // name is itself a close delimiter line.
    const OwnedAddressList authors(EmailHelper::mailboxesFrom(EmailRecipient::from, message.get()));
    QVERIFY(authors);
    const QString badge = QStringLiteral("Rédacteur : ") + EmailHelper::buildEmailsLinks(*authors, 120, 34, false, {});

    QCOMPARE(EmailHelper::prependBodies(message.get(), badge, HTML_BADGE), 1);
    // The rewritten part must be base64, so no line of its text can appear as a delimiter line on
    // output.
    QCOMPARE(transferEncoding(message.get(), 0), QByteArray("base64"));
    const QByteArray serialized = EmailHelper::serialize(message.get(), true);
    QCOMPARE(serialized.count("\r\n--BB--\r\n"), 1);
    QVERIFY(serialized.endsWith("\r\n--BB--\r\n"));

    const auto reread = MessageFixture::parse(serialized);
    const QList<Leaf> sent = leavesOf(reread.get());
    QCOMPARE(sent.size(), before.size());
    QCOMPARE(withLf(sent[0].text), withLf(EmailHelper::prependText(before[0].text, badge)));
    QCOMPARE(sent[1].content, before[1].content);
}

void TestBodies::textAfterANulIsKept()
{
    const auto message = loadFidelity(QStringLiteral("nul-in-text-bodies.eml"));
    QVERIFY(message);
    // All four text parts are rewritten. Text after a NUL must survive, and index 3 is the HTML
    // part, whose badge follows "<html><body>".
    QCOMPARE(EmailHelper::prependBodies(message.get(), TEXT_BADGE, HTML_BADGE), 4);
    const auto reread = MessageFixture::parse(EmailHelper::serialize(message.get(), true));
    GMimeMultipart* mixed = GMIME_MULTIPART(g_mime_message_get_mime_part(reread.get()));
    const QStringList after{QStringLiteral("after the NUL must reach the server."), QStringLiteral("after the NUL."),
                            QStringLiteral("after the NUL."), QStringLiteral("after the NUL in HTML")};
    for (int i = 0; i < 4; ++i) {
        QString text;
        QVERIFY(EmailHelper::readText(GMIME_TEXT_PART(g_mime_multipart_get_part(mixed, i)), text));
        QVERIFY2(text.contains(QChar(0) + after[i]), qPrintable(text));
        QVERIFY(text.startsWith(i == 3 ? QStringLiteral("<html><body>") + HTML_BADGE : TEXT_BADGE));
    }
}

// Text that does not decode in its charset keeps its bytes and gets no badge;
// only the parts really changed are counted.
void TestBodies::undecodableTextIsLeftAsItIs()
{
    const auto message = loadFidelity(QStringLiteral("undecodable-text-charsets.eml"));
    QVERIFY(message);
    const QList<Leaf> before = leavesOf(message.get());
    QList<MessageNotice> notices;
    // One part changes, and four warnings are raised, one for each part left alone. With
    // notices.size() equal to 4 there is no other notice.
    QCOMPARE(EmailHelper::prependBodies(message.get(), TEXT_BADGE, HTML_BADGE, notices), 1);
    const QString undecodable =
        QStringLiteral("Text fragment left unchanged: its bytes cannot be read in the character set ");
    QCOMPARE(noticeTexts(notices, MessageNotice::Severity::Warning),
             (QStringList{undecodable + "us-ascii", undecodable + "x-foo", undecodable + "utf-8",
                          undecodable + "us-ascii"}));
    QCOMPARE(notices.size(), 4);

    const auto reread = MessageFixture::parse(EmailHelper::serialize(message.get(), true));
    const QList<Leaf> sent = leavesOf(reread.get());
    QCOMPARE(sent.size(), 5);
    // Parts 0, 1, 2 and 4 keep their decoded bytes; only part 3, the Windows-1252 text, gets the
    // badge.
    for (int i : {0, 1, 2, 4})
        QCOMPARE(sent[i].content, before[i].content);
    QString text;
    QVERIFY(EmailHelper::readText(
        GMIME_TEXT_PART(g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(reread.get())), 3)),
        text));
    QCOMPARE(withLf(text), TEXT_BADGE + QStringLiteral("\n\nWindows-1252 that decodes: “Café crème” € 5"));
}

// GMime's parameter encoder would never end on this part's Content-Type.
void TestBodies::longParameterNameLeavesThePartAlone()
{
    const auto message = loadFidelity(QStringLiteral("long-parameter-name-non-ascii.eml"));
    QVERIFY(message);
    const QByteArray before = EmailHelper::serialize(message.get(), true);
    QList<MessageNotice> notices;
    QCOMPARE(EmailHelper::prependBodies(message.get(), TEXT_BADGE, HTML_BADGE, notices), 0);
    QCOMPARE(noticeTexts(notices, MessageNotice::Severity::Warning),
             QStringList{QStringLiteral("Text fragment left unchanged: its Content-Type holds a parameter that "
                                        "cannot be written back as it is")});
    QCOMPARE(EmailHelper::serialize(message.get(), true), before);
}

void TestBodies::mimeVersionComesWithNewMimeFields_data()
{
    // headerEnd is how the header must end after the rewrite, blank line included.
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QByteArray>("headerEnd");
    QTest::newRow("no MIME field: added") << "../fidelity/no-mime-fields.eml"
                                          << QByteArray("MIME-Version: 1.0\r\nContent-Type: text/plain; "
                                                        "charset=iso-8859-1\r\nContent-Transfer-Encoding: "
                                                        "quoted-printable\r\n\r\n");
    // The last field lacks a line end, so it must be completed with CRLF before the new MIME
    // fields are written.
    QTest::newRow("header only, no final line end: added, every field whole")
        << "../fidelity/header-only-without-final-line-end.eml"
        << QByteArray("Subject: header fields only\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
                      "charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
    QTest::newRow("MIME message: kept once")
        << "plain-text.eml" << QByteArray("Content-Transfer-Encoding: quoted-printable\r\n\r\n");
}

void TestBodies::mimeVersionComesWithNewMimeFields()
{
    QFETCH(QString, fixture);
    QFETCH(QByteArray, headerEnd);
    const auto message = MessageFixture::load(fixture);
    QVERIFY(message);
    QCOMPARE(EmailHelper::prependBodies(message.get(), TEXT_BADGE, HTML_BADGE), 1);
    const QByteArray serialized = EmailHelper::serialize(message.get(), true);
    // end points just past the blank line, so left(end) is the whole header.
    const qsizetype end = serialized.indexOf("\r\n\r\n") + 4;
    QVERIFY2(serialized.left(end).endsWith(headerEnd), serialized.left(end).constData());
    // However the MIME fields come in, MIME-Version must appear exactly once.
    QCOMPARE(MessageFixture::headerNames(serialized).count("MIME-Version"), 1);
}

void TestBodies::untouchedDataKeepsItsBytes_data()
{
    QTest::addColumn<QString>("fixture");
    // reencoded lists the indices, among the top-level parts, that must switch to base64.
    QTest::addColumn<QList<int>>("reencoded");
    QTest::newRow("CR . CR LF in 8-bit data") << "bare-cr-in-8bit-part.eml" << QList<int>{1};
    QTest::newRow("LF-only 8-bit and uuencoded data") << "lf-only-8bit-and-uuencoded-data.eml" << QList<int>{1, 2};
}

// Data whose raw bytes the CRLF conversion would change goes out in base64:
// no bare CR on the wire, and the decoded bytes stay as they were.
void TestBodies::untouchedDataKeepsItsBytes()
{
    QFETCH(QString, fixture);
    QFETCH(QList<int>, reencoded);
    const auto message = loadFidelity(fixture);
    QVERIFY(message);
    const QList<Leaf> before = leavesOf(message.get());
    QCOMPARE(EmailHelper::prependBodies(message.get(), TEXT_BADGE, HTML_BADGE), 1);
    // The encoding is checked on the message in memory, before it is serialized.
    for (int part : reencoded)
        QCOMPARE(transferEncoding(message.get(), part), QByteArray("base64"));
    const QByteArray serialized = EmailHelper::serialize(message.get(), true);
    QVERIFY(MessageFixture::hasOnlyCrlf(serialized));
    const QList<Leaf> sent = leavesOf(MessageFixture::parse(serialized).get());
    QCOMPARE(sent.size(), before.size());
    // Each re-encoded part must decode back to exactly its stored bytes.
    for (int part : reencoded)
        QCOMPARE(sent[part].content, before[part].content);
}

QTEST_GUILESS_MAIN(TestBodies)
#include "tst_bodies.moc"
