// The author's identity in a re-sent message: From rewritten for the
// resending mailbox (style header) or the message sent attached to a new one
// (style wrap), as FromRewrite decides, read back with GMime field by field;
// the DMARC lookup against a real DNS server on loopback.

#include "AddressingFixture.h"
#include "DnsTestServer.h"
#include "MessageFixture.h"

#include <DmarcLookup.h>
#include <FromRewrite.h>
#include <GObjectPtr.h>
#include <MessageRewrite.h>

#include <QFile>
#include <QLocale>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

// The mailbox that rewrite puts in the From addressing unless a caller passes other authors.
// Header style expects its name and address after "via", and wrap style expects it as the whole
// From.
const QString Resending = QStringLiteral("Archive Desk <archive@quillpost.test>");

// Reads a fixture from the author folder under TEST_DATA_DIR. A file that is missing or cannot be
// opened yields an empty array, and each caller rejects that with QVERIFY(!stored.isEmpty())
// before parsing.
QByteArray fixtureBytes(const QString& name)
{
    QFile file(QStringLiteral(TEST_DATA_DIR "/author/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The mailboxes of an address field as "name <address>" texts.
QStringList mailboxes(GMimeMessage* message, const char* field)
{
    QStringList found;
    // When the field is absent the list stays empty, so comparing against an empty expectation
    // passes for "no such field".
    const char* value = g_mime_object_get_header(GMIME_OBJECT(message), field);
    if (!value)
        return found;
    // The raw header value is parsed with default options and GObjectPtr releases the list. The
    // `list &&` test in the loop covers a parse that returned null.
    const GObjectPtr<InternetAddressList> list(internet_address_list_parse(nullptr, value));
    for (int i = 0; list && i < internet_address_list_length(list.get()); ++i) {
        InternetAddress* address = internet_address_list_get_address(list.get(), i);
        // Group addresses are skipped, so only top-level mailboxes are listed.
        if (!INTERNET_ADDRESS_IS_MAILBOX(address))
            continue;
        const QString name = QString::fromUtf8(internet_address_get_name(address));
        const QString email = QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
        found.append(name.isEmpty() ? email : name + QStringLiteral(" <") + email + QLatin1Char('>'));
    }
    return found;
}

// Counts header fields whose name begins with prefix, ignoring letter case. For example, "ARC-"
// counts ARC-Seal, ARC-Message-Signature and ARC-Authentication-Results together, and "Resent-"
// counts every Resent- field.
int fieldCount(GMimeMessage* message, const char* prefix)
{
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    int count = 0;
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
        if (g_ascii_strncasecmp(g_mime_header_get_name(g_mime_header_list_get_header_at(headers, i)), prefix,
                                strlen(prefix))
            == 0)
            ++count;
    }
    return count;
}

// The stored bytes between the first line that opens with delimiter and
// the close delimiter: a signed part as it went out.
QByteArray sealedSpan(const QByteArray& bytes, const QByteArray& delimiter)
{
    // The opening delimiter must be followed by CRLF, so the search finds the first delimiter line
    // rather than the close delimiter. The span runs from there up to, but not including,
    // delimiter + "--". It therefore holds every part of that multipart with its delimiter lines.
    const qsizetype start = bytes.indexOf(delimiter + "\r\n");
    const qsizetype end = bytes.indexOf(delimiter + "--", start);
    // If either delimiter is missing the result is empty, and callers take that to mean the
    // fixture has no such part.
    return start < 0 || end < 0 ? QByteArray() : bytes.mid(start, end - start);
}

} // namespace

class TestAuthorIdentity : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void headerStyle_data();
    void headerStyle();
    void wrapStyle_data();
    void wrapStyle();
    void dmarcPolicies_data();
    void dmarcPolicies();
    void dmarcFailures_data();
    void dmarcFailures();
    void dmarcModeDecides();
    void serverText_data();
    void serverText();

private:
    // The outcome of one rewrite: the result with its byte buffer moved out into bytes, plus the
    // GMime parse of those bytes, so the tests can read fields back through GMime.
    struct Rewritten {
        MessageRewrite::Result result;
        QByteArray bytes;
        GObjectPtr<GMimeMessage> message;
    };
    static Rewritten rewrite(const QByteArray& stored, const FromRewrite& policy,
                             const QStringList& authors = {Resending});
};

// Builds an addressing map from the given From authors, with fixed To, Cc and Bcc, then runs
// MessageRewrite under policy for the domain "quillpost.test". The rewritten bytes are copied into
// a QByteArray and the result's own buffer is emptied, so the struct holds one copy, which is then
// parsed.
TestAuthorIdentity::Rewritten TestAuthorIdentity::rewrite(const QByteArray& stored, const FromRewrite& policy,
                                                          const QStringList& authors)
{
    AddressingFixture addressing({{EmailRecipient::from, authors},
                                  {EmailRecipient::to, {QStringLiteral("Records <records@quillpost.test>")}},
                                  {EmailRecipient::cc, {QStringLiteral("audit@quillpost.test")}},
                                  {EmailRecipient::bcc, {QStringLiteral("secret@quillpost.test")}}});
    MessageRewrite rewriter(addressing.map(), QStringLiteral("quillpost.test"), QLocale::c());
    rewriter.setFromRewrite(policy);
    // Rewrite is given a copy, so the caller's stored bytes stay as they were for the later
    // comparisons.
    QByteArray bytes = stored;
    Rewritten rewritten;
    rewritten.result = rewriter.rewrite(bytes);
    rewritten.bytes = QByteArray(rewritten.result.bytes.data(), rewritten.result.bytes.size());
    rewritten.result.bytes = {};
    rewritten.message = MessageFixture::parse(rewritten.bytes);
    return rewritten;
}

// Each row gives a fixture, a FromRewrite mode word, the single From expected on output, and the
// expected Reply-To. An empty Reply-To means the stored Reply-To must pass through. The last
// column says whether the author is rewritten, which also means Original-From must carry the
// stored From.
void TestAuthorIdentity::headerStyle_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("from");        // the From that goes out, one mailbox
    QTest::addColumn<QStringList>("replyTo"); // empty: none
    QTest::addColumn<bool>("originalFrom");   // Original-From holds the stored From
    const QString named = QStringLiteral("named-author-with-sender-and-signatures.eml");
    const QString bare = QStringLiteral("bare-author-with-reply-to.eml");
    const QString own = QStringLiteral("author-of-own-domain.eml");
    const QString accented = QStringLiteral("non-ascii-author-name.eml");
    const QString sealed = QStringLiteral("signed-part-and-attached-message.eml");
    // %1 is the author's display name or, when there is none, the bare address, as the rows with
    // named and bare authors show.
    const QString via = QStringLiteral("%1 via Archive Desk <archive@quillpost.test>");
    const QStringList martin{QStringLiteral("Martin Leroy <martin.leroy@example.org>")};
    // clang-format off
    QTest::newRow("never: From as stored") << named << "never" << martin.first() << QStringList() << false;
    QTest::newRow("always: display name, Reply-To from the author") << named << "always"
        << via.arg(QStringLiteral("Martin Leroy")) << martin << true;
    // The bare author's address takes the place of the name in the From. The stored Reply-To is
    // kept instead of being replaced by the author.
    QTest::newRow("always: bare author, its Reply-To kept") << bare << "always"
        << via.arg(QStringLiteral("martin.leroy@example.org"))
        << QStringList{QStringLiteral("Project team <team@example.org>")} << true;
    QTest::newRow("foreign: outside author") << named << "foreign" << via.arg(QStringLiteral("Martin Leroy"))
        << martin << true;
    // In foreign mode the author's domain is compared with ownDomains ignoring letter case:
    // Quillpost.TEST matches quillpost.test, so the From stays as stored.
    QTest::newRow("foreign: own domain in another letter case") << own << "foreign"
        << QStringLiteral("Colleague <colleague@Quillpost.TEST>") << QStringList() << false;
    // Always mode rewrites own-domain authors too, and the Reply-To then holds the author with the
    // domain in its stored letter case.
    QTest::newRow("always: own domain too") << own << "always" << via.arg(QStringLiteral("Colleague"))
        << QStringList{QStringLiteral("Colleague <colleague@Quillpost.TEST>")} << true;
    QTest::newRow("always: non-ASCII name") << accented << "always" << via.arg(QStringLiteral("Renée Dupré"))
        << QStringList{QStringLiteral("Renée Dupré <renee@example.fr>")} << true;
    // For the read-back Reply-To to be one mailbox, the comma in "Leroy, Martin" must come out
    // inside a quoted name. Otherwise the parse would split it into two addresses.
    QTest::newRow("always: name with a comma, signed part and attached message") << sealed << "always"
        << via.arg(QStringLiteral("Leroy, Martin"))
        << QStringList{QStringLiteral("Leroy, Martin <martin.leroy@example.org>")} << true;
    // clang-format on
}

void TestAuthorIdentity::headerStyle()
{
    QFETCH(QString, fixture);
    QFETCH(QString, mode);
    QFETCH(QString, from);
    QFETCH(QStringList, replyTo);
    QFETCH(bool, originalFrom);
    const QByteArray stored = fixtureBytes(fixture);
    QVERIFY(!stored.isEmpty());
    const auto storedMessage = MessageFixture::parse(stored);
    FromRewrite policy;
    // The row's mode word is turned into policy.mode by modeFromWord, and the row fails if the
    // word is not recognised. ownDomains matters only to the foreign rows.
    QVERIFY(FromRewrite::modeFromWord(mode, policy.mode));
    policy.ownDomains = QStringList{QStringLiteral("quillpost.test")};
    const Rewritten out = rewrite(stored, policy);
    // An empty refusal means the rewrite accepted the message. Otherwise its text is printed as
    // the failure message.
    QVERIFY2(out.result.refusal.isEmpty(), qPrintable(out.result.refusal));
    QVERIFY(out.message);
    GMimeMessage* sent = out.message.get();
    // authorRewritten is compared with the same column that decides Original-From, so the flag and
    // the field are checked together.
    QCOMPARE(out.result.authorRewritten, originalFrom);

    QCOMPARE(mailboxes(sent, "From"), QStringList{from});
    QCOMPARE(fieldCount(sent, "From"), 1);
    // Uses the row's Reply-To when one is given. Otherwise it uses whatever the stored message
    // had, which may be nothing.
    QCOMPARE(mailboxes(sent, "Reply-To"), replyTo.isEmpty() ? mailboxes(storedMessage.get(), "Reply-To") : replyTo);
    QCOMPARE(mailboxes(sent, "Original-From"), originalFrom ? mailboxes(storedMessage.get(), "From") : QStringList());
    // Non-ASCII names go out RFC 2047 encoded.
    const QByteArray header = out.bytes.left(out.bytes.indexOf("\r\n\r\n"));
    // If the output had no blank line, indexOf returns -1 and left(-1) returns the whole array, so
    // the 7-bit check would then cover the body as well.
    QVERIFY(std::all_of(header.cbegin(), header.cend(), [](char c) { return uchar(c) < 0x80; }));
    // The relay checks Sender too; the signatures covered the old From.
    if (originalFrom) {
        // Once rewritten, neither Sender nor DKIM-Signature may remain. When the From is kept, the
        // Sender count must equal the stored one.
        QCOMPARE(fieldCount(sent, "Sender"), 0);
        QCOMPARE(fieldCount(sent, "DKIM-Signature"), 0);
    } else {
        QCOMPARE(fieldCount(sent, "Sender"), fieldCount(storedMessage.get(), "Sender"));
    }
    // The receiving hop's verdicts go in every mode.
    QCOMPARE(fieldCount(sent, "Authentication-Results"), 0);
    QCOMPARE(fieldCount(sent, "ARC-"), 0);
    QCOMPARE(fieldCount(sent, "Bcc"), 0);
    // Exactly one Resent-From must be added in every mode.
    QCOMPARE(fieldCount(sent, "Resent-From"), 1);
    // The badge still shows the author as stored.
    const QString author = mailboxes(storedMessage.get(), "From").first();
    const QString authorAddress = author.section(QLatin1Char('<'), -1).chopped(author.endsWith('>') ? 1 : 0);
    QVERIFY2(out.result.badges.text.contains(authorAddress), qPrintable(out.result.badges.text));
    // The stored author's address must still appear somewhere in the bytes sent.
    QVERIFY(out.bytes.contains(authorAddress.toUtf8()));
    // A signed part and an attached message go out as stored.
    for (const QByteArray& delimiter : {QByteArray("--sig-5")}) {
        const QByteArray span = sealedSpan(stored, delimiter);
        if (!span.isEmpty())
            QVERIFY(out.bytes.contains(span));
    }
    if (stored.contains("Bcc: inner-copy@example.com"))
        QVERIFY(out.bytes.contains("Bcc: inner-copy@example.com\r\nSubject: Forwarded\r\n\r\nThe forwarded text.\r\n"));
}

// Each row gives a fixture, the Reply-To expected on the wrapping message, and whether the rewrite
// must report that 8BITMIME is needed.
void TestAuthorIdentity::wrapStyle_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("replyTo");
    QTest::addColumn<bool>("eightBit");
    // clang-format off
    QTest::newRow("named author, Sender, signatures, Bcc")
        << "named-author-with-sender-and-signatures.eml"
        << QStringList{QStringLiteral("Martin Leroy <martin.leroy@example.org>")} << false;
    QTest::newRow("existing Reply-To kept") << "bare-author-with-reply-to.eml"
        << QStringList{QStringLiteral("Project team <team@example.org>")} << false;
    QTest::newRow("signed part and attached message, Bcc") << "signed-part-and-attached-message.eml"
        << QStringList{QStringLiteral("Leroy, Martin <martin.leroy@example.org>")} << false;
    QTest::newRow("non-ASCII subject and name") << "non-ascii-author-name.eml"
        << QStringList{QStringLiteral("Renée Dupré <renee@example.fr>")} << false;
    QTest::newRow("8-bit body: needs 8BITMIME") << "eight-bit-body.eml"
        << QStringList{QStringLiteral("Renée <renee@example.fr>")} << true;
    // clang-format on
}

// Always mode with Wrap style: a new message from Resending, with To and Cc from the addressing,
// no Bcc and no Resent- fields. It must carry the stored subject, a fresh Message-ID and a Date,
// and the stored message is attached.
void TestAuthorIdentity::wrapStyle()
{
    QFETCH(QString, fixture);
    QFETCH(QStringList, replyTo);
    QFETCH(bool, eightBit);
    const QByteArray stored = fixtureBytes(fixture);
    QVERIFY(!stored.isEmpty());
    const auto storedMessage = MessageFixture::parse(stored);
    FromRewrite policy;
    policy.mode = FromRewrite::Mode::Always;
    policy.style = FromRewrite::Style::Wrap;
    const Rewritten out = rewrite(stored, policy);
    QVERIFY2(out.result.refusal.isEmpty(), qPrintable(out.result.refusal));
    QCOMPARE(out.result.needsEightBitMime, eightBit);
    QVERIFY(MessageFixture::hasOnlyCrlf(out.bytes));
    GMimeMessage* sent = out.message.get();
    QVERIFY(sent);

    QCOMPARE(mailboxes(sent, "From"), QStringList{QStringLiteral("Archive Desk <archive@quillpost.test>")});
    QCOMPARE(mailboxes(sent, "To"), QStringList{QStringLiteral("Records <records@quillpost.test>")});
    QCOMPARE(mailboxes(sent, "Cc"), QStringList{QStringLiteral("audit@quillpost.test")});
    QCOMPARE(fieldCount(sent, "Bcc"), 0);
    QCOMPARE(fieldCount(sent, "Resent-"), 0);
    QCOMPARE(mailboxes(sent, "Reply-To"), replyTo);
    QCOMPARE(QString::fromUtf8(g_mime_message_get_subject(sent)),
             QString::fromUtf8(g_mime_message_get_subject(storedMessage.get())));
    QVERIFY(g_mime_message_get_message_id(sent));
    // qstrcmp returns non-zero when only one side is null, so a stored message without a
    // Message-ID also passes this check.
    QVERIFY(qstrcmp(g_mime_message_get_message_id(sent), g_mime_message_get_message_id(storedMessage.get())) != 0);
    QVERIFY(g_mime_message_get_date(sent));

    // The badges first, then the stored message.
    GMimeObject* top = g_mime_message_get_mime_part(sent);
    // The structure expected is multipart/mixed with two parts: first a multipart/alternative of
    // text/plain then text/html, then a message part.
    QVERIFY(GMIME_IS_MULTIPART(top));
    QVERIFY(g_mime_content_type_is_type(g_mime_object_get_content_type(top), "multipart", "mixed"));
    QCOMPARE(g_mime_multipart_get_count(GMIME_MULTIPART(top)), 2);
    GMimeObject* badges = g_mime_multipart_get_part(GMIME_MULTIPART(top), 0);
    QVERIFY(g_mime_content_type_is_type(g_mime_object_get_content_type(badges), "multipart", "alternative"));
    GMimeObject* text = g_mime_multipart_get_part(GMIME_MULTIPART(badges), 0);
    GMimeObject* html = g_mime_multipart_get_part(GMIME_MULTIPART(badges), 1);
    QVERIFY(g_mime_content_type_is_type(g_mime_object_get_content_type(text), "text", "plain"));
    QVERIFY(g_mime_content_type_is_type(g_mime_object_get_content_type(html), "text", "html"));
    // The stored author's address, taken from the first From mailbox, must appear in both the text
    // badge and the HTML badge.
    const QString author = QString::fromUtf8(internet_address_mailbox_get_addr(
        INTERNET_ADDRESS_MAILBOX(internet_address_list_get_address(g_mime_message_get_from(storedMessage.get()), 0))));
    QVERIFY(MessageFixture::text(text).contains(author));
    QVERIFY(MessageFixture::text(html).contains(author));
    GMimeObject* attached = g_mime_multipart_get_part(GMIME_MULTIPART(top), 1);
    QVERIFY(GMIME_IS_MESSAGE_PART(attached));

    // Byte for byte, line ends CRLF, but its own Bcc fields.
    QByteArray expected = stored;
    // Removes the first Bcc field of the header, together with its CRLF. For "A\r\nBcc: x\r\nS",
    // bcc is 1, the line starts at 3, the next CRLF is at 9, and 8 bytes ("Bcc: x\r\n") are
    // removed, leaving "A\r\nS".
    const qsizetype bcc = expected.indexOf("\r\nBcc: ");
    if (bcc >= 0 && bcc < expected.indexOf("\r\n\r\n"))
        expected.remove(bcc + 2, expected.indexOf("\r\n", bcc + 2) - bcc);
    // A Bcc on the very first line has no CRLF before it and would escape the search, so no
    // fixture may begin that way.
    QVERIFY(!expected.startsWith("Bcc"));
    // The attached message must follow the blank line of its part header and be followed by CRLF
    // and a delimiter.
    QVERIFY(out.bytes.contains("\r\n\r\n" + expected + "\r\n--"));
    // Neither the stored message's hidden address nor the addressing's Bcc may appear anywhere in
    // the output.
    QVERIFY(!out.bytes.contains("hidden@example.net"));
    QVERIFY(!out.bytes.contains("secret@quillpost.test"));
}

// Each row gives a domain to look up and the Policy expected, stored as an int for QFETCH.
void TestAuthorIdentity::dmarcPolicies_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<int>("policy");
    using P = DmarcLookup::Policy;
    QTest::newRow("p=reject") << "reject.test" << int(P::Reject);
    QTest::newRow("p=quarantine with pct") << "quarantine.test" << int(P::Quarantine);
    QTest::newRow("p=none") << "none.test" << int(P::None);
    // mail.parent.test has no record of its own, so parent.test's sp=reject applies to it.
    QTest::newRow("organisational domain's sp= for a subdomain") << "mail.parent.test" << int(P::Reject);
    QTest::newRow("sp= does not rule the domain itself") << "parent.test" << int(P::None);
    QTest::newRow("a subdomain's own record wins over sp=") << "deep.parent.test" << int(P::None);
    // With no sp= in the record, the organisational p=quarantine applies to a.b.nosp.test.
    QTest::newRow("organisational p= without sp=") << "a.b.nosp.test" << int(P::Quarantine);
    // two.test publishes two DMARC records, and the expected result is no policy.
    QTest::newRow("two records: no policy") << "two.test" << int(P::None);
    QTest::newRow("a record that is not DMARC") << "spf.test" << int(P::None);
    QTest::newRow("lower-case v=dmarc1 is not DMARC") << "lowercase.test" << int(P::None);
    QTest::newRow("invalid p=") << "invalid.test" << int(P::None);
    QTest::newRow("NXDOMAIN") << "unknown.test" << int(P::None);
}

void TestAuthorIdentity::dmarcPolicies()
{
    QFETCH(QString, domain);
    QFETCH(int, policy);
    // The server is started once and kept across rows through function statics; owner keeps it
    // alive. If start fails, QVERIFY2 returns before server is set, so the next row tries again.
    // Each entry is "name,TXT text", and two.test is listed twice to give two records.
    static DnsTestServer* server = nullptr;
    static std::unique_ptr<DnsTestServer> owner;
    if (!server) {
        owner = std::make_unique<DnsTestServer>(QStringList{
            QStringLiteral("_dmarc.reject.test,v=DMARC1; p=reject"),
            QStringLiteral("_dmarc.quarantine.test,v=DMARC1; p=quarantine; pct=20"),
            QStringLiteral("_dmarc.none.test,v=DMARC1; p=none; rua=mailto:d@none.test"),
            QStringLiteral("_dmarc.parent.test,v=DMARC1; p=none; sp=reject"),
            QStringLiteral("_dmarc.deep.parent.test,v=DMARC1; p=none"),
            QStringLiteral("_dmarc.nosp.test,v=DMARC1;p=quarantine"),
            QStringLiteral("_dmarc.two.test,v=DMARC1; p=reject"),
            QStringLiteral("_dmarc.two.test,v=DMARC1; p=none"),
            QStringLiteral("_dmarc.spf.test,v=spf1 -all"),
            QStringLiteral("_dmarc.lowercase.test,v=dmarc1; p=reject"),
            QStringLiteral("_dmarc.invalid.test,v=DMARC1; p=always"),
        });
        QVERIFY2(owner->start(), qPrintable(owner->error()));
        server = owner.get();
    }
    // A new lookup is made for each row, so the second query below hits only this lookup's own
    // cache.
    DmarcLookup lookup(QHostAddress::LocalHost, server->port());
    const DmarcLookup::Answer answer = lookup.policyOf(domain);
    QVERIFY2(answer.failure.isEmpty(), qPrintable(answer.failure));
    QCOMPARE(int(answer.policy), policy);
    // enforced() must be true exactly for the Reject and Quarantine rows.
    QCOMPARE(answer.enforced(), policy != int(DmarcLookup::Policy::None));
    // Asked again, the answer comes from the cache (the records' TTL is 60 s).
    const DmarcLookup::Answer again = lookup.policyOf(domain);
    QCOMPARE(int(again.policy), policy);
    QVERIFY(again.cached);
}

void TestAuthorIdentity::dmarcFailures_data()
{
    // The server word picks a bound socket that never answers ("silent") or a closed port
    // ("closed"). The failure column holds the exact text expected.
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("failure");
    QTest::newRow("closed port") << "closed"
                                 << "nothing listens on the DNS server's port (connection refused)";
    QTest::newRow("no answer") << "silent"
                               << "no answer from the DNS server within 1 s";
}

void TestAuthorIdentity::dmarcFailures()
{
    QFETCH(QString, server);
    QFETCH(QString, failure);
    // A socket that takes the query and never answers it; closed, its port
    // answers with ICMP port unreachable.
    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress::LocalHost, 0));
    const quint16 port = socket.localPort();
    if (server == QLatin1String("closed"))
        socket.close();
    // The expected text "within 1 s" goes with the third argument 1 given here.
    DmarcLookup lookup(QHostAddress::LocalHost, port, 1);
    const DmarcLookup::Answer answer = lookup.policyOf(QStringLiteral("example.test"));
    QCOMPARE(answer.failure, failure);
    // The safe side: the author is rewritten.
    QVERIFY(answer.enforced());
    // A failure is kept a while: the next message does not wait again.
    const DmarcLookup::Answer again = lookup.policyOf(QStringLiteral("example.test"));
    // The second call must come back from the cache with the same failure text.
    QVERIFY(again.cached);
    QCOMPARE(again.failure, failure);
}

// In Dmarc mode the lookup decides. A reject record rewrites with no notice, a domain with no
// record keeps its From, and an unreachable server rewrites with exactly one warning that names
// the domain.
void TestAuthorIdentity::dmarcModeDecides()
{
    DnsTestServer dns({QStringLiteral("_dmarc.example.org,v=DMARC1; p=reject")});
    QVERIFY2(dns.start(), qPrintable(dns.error()));
    FromRewrite policy;
    policy.mode = FromRewrite::Mode::Dmarc;
    policy.dmarc = std::make_shared<DmarcLookup>(QHostAddress::LocalHost, dns.port());
    const QByteArray stored = fixtureBytes(QStringLiteral("named-author-with-sender-and-signatures.eml"));

    Rewritten out = rewrite(stored, policy);
    QVERIFY(out.result.authorRewritten);
    QVERIFY(out.result.notices.isEmpty());
    // An author whose domain publishes nothing (NXDOMAIN) keeps its From.
    QByteArray other = stored;
    // Every occurrence of the address in the fixture is replaced, so the From domain becomes
    // plain.test, which the server does not know.
    other.replace("martin.leroy@example.org", "martin.leroy@plain.test");
    out = rewrite(other, policy);
    QVERIFY(!out.result.authorRewritten);
    QCOMPARE(mailboxes(out.message.get(), "From"),
             QStringList{QStringLiteral("Martin Leroy <martin.leroy@plain.test>")});

    // A lookup that fails rewrites, with one warning naming the domain.
    QUdpSocket closed;
    QVERIFY(closed.bind(QHostAddress::LocalHost, 0));
    const quint16 port = closed.localPort();
    closed.close();
    // A fresh lookup aimed at the closed port is used, so no cached answer from the earlier lookup
    // can apply.
    policy.dmarc = std::make_shared<DmarcLookup>(QHostAddress::LocalHost, port, 1);
    out = rewrite(other, policy);
    QVERIFY(out.result.authorRewritten);
    QCOMPARE(out.result.notices.size(), 1);
    QCOMPARE(out.result.notices.first().severity, MessageNotice::Severity::Warning);
    QVERIFY2(out.result.notices.first().text.contains(QLatin1String("plain.test")),
             qPrintable(out.result.notices.first().text));
}

// Each row gives the server text, the expected address (empty meaning the text is refused), and
// the expected port. Without a port the expected port is 53.
void TestAuthorIdentity::serverText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address"); // empty: refused
    QTest::addColumn<quint16>("port");
    QTest::newRow("IPv4") << "192.0.2.53"
                          << "192.0.2.53" << quint16(53);
    QTest::newRow("IPv4 and port") << "127.0.0.1:5353"
                                   << "127.0.0.1" << quint16(5353);
    QTest::newRow("IPv6 in brackets") << "[::1]"
                                      << "::1" << quint16(53);
    QTest::newRow("IPv6 and port") << "[2001:db8::53]:53000"
                                   << "2001:db8::53" << quint16(53000);
    // IPv6 is accepted only in brackets; the bare form is refused.
    QTest::newRow("bare IPv6") << "::1"
                               << "" << quint16(0);
    QTest::newRow("host name") << "dns.example.org"
                               << "" << quint16(0);
    // The port must be present, non-zero and fit in 16 bits: 0, 65536 and an empty port after the
    // colon are all refused.
    QTest::newRow("port 0") << "127.0.0.1:0"
                            << "" << quint16(0);
    QTest::newRow("port too large") << "127.0.0.1:65536"
                                    << "" << quint16(0);
    QTest::newRow("empty port") << "127.0.0.1:"
                                << "" << quint16(0);
    // Brackets are accepted only around IPv6; an IPv4 address in brackets is refused.
    QTest::newRow("IPv4 in brackets") << "[127.0.0.1]"
                                      << "" << quint16(0);
    QTest::newRow("empty") << ""
                           << "" << quint16(0);
}

void TestAuthorIdentity::serverText()
{
    QFETCH(QString, text);
    QFETCH(QString, address);
    QFETCH(quint16, port);
    QHostAddress parsed;
    quint16 parsedPort = 0;
    // parseServer must succeed exactly when the row has an address. The outputs are compared only
    // on success.
    QCOMPARE(DmarcLookup::parseServer(text, parsed, parsedPort), !address.isEmpty());
    if (!address.isEmpty()) {
        QCOMPARE(parsed, QHostAddress(address));
        QCOMPARE(parsedPort, port);
    }
}

QTEST_GUILESS_MAIN(TestAuthorIdentity)
#include "tst_authoridentity.moc"
