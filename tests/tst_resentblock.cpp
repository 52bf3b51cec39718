/*
 * Tests how a resent block is added to a GMime message. Each test loads a fixture message and
 * builds an addressing map through AddressingFixture. It then calls EmailHelper::addResentBlock,
 * or ResentBlock::addTo on a block prepared once, serializes the message, and checks the header
 * field names, their order and their values. The helpers in the anonymous namespace pull one
 * field's value out of the serialized bytes and reduce it to bare mailbox addresses, so most
 * checks ignore display names and folding.
 */
#include <AddressingFixture.h>
#include <EmailHelper.h>
#include <MessageFixture.h>
#include <ResentBlock.h>

#include <QRegularExpression>

#include <QTest>
#include <algorithm>

using Texts = QMap<EmailRecipient::Recipient, QStringList>;
using FieldAddresses = QMap<QByteArray, QStringList>;

namespace {

// Passed as the domain to every call; resentMessageIdAndDate expects each generated
// Resent-Message-ID to end in "@" followed by this domain.
const QString DOMAIN = QStringLiteral("resend.example.com");

// Returns the trimmed value of the first field whose text starts with the exact, case-sensitive
// name and a colon, or an empty array when none matches; with stacked blocks this yields the
// topmost one.
QByteArray fieldValue(const QByteArray& serialized, const QByteArray& name)
{
    for (const QByteArray& field : MessageFixture::headerFields(serialized)) {
        // Appending the colon stops a name from matching a longer field name that merely begins
        // with it.
        if (field.startsWith(name + ':'))
            return field.mid(name.size() + 1).trimmed();
    }
    return {};
}

QStringList addressesOf(const QByteArray& value)
{
    // The GObjectPtr owns the parsed list and releases it when the function returns.
    const GObjectPtr<InternetAddressList> list(internet_address_list_parse(nullptr, value.constData()));
    QStringList result;
    for (int i = 0; i < internet_address_list_length(list.get()); ++i) {
        InternetAddress* address = internet_address_list_get_address(list.get(), i);
        // Every entry is cast to a mailbox, so the values passed in here hold plain mailboxes, not
        // groups.
        result.append(QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))));
    }
    return result;
}

} // namespace

// QTest runs each private slot as a test; block_data supplies the rows that block runs once each.
class TestResentBlock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void block_data();
    void block();
    void severalAuthorsWithoutSenderAreRefused();
    void resentMessageIdAndDate();
    void deliveryTracesAreRemoved();
    void newBlockGoesAboveAnEarlierOne();
    void nonAsciiNamesAreEncoded();
    void longRecipientListIsFolded();
    void oneBlockServesEveryMessage();
};

// Columns: the input text per role, the header names expected at the very top in order, and the
// bare addresses expected in selected fields.
void TestResentBlock::block_data()
{
    QTest::addColumn<Texts>("texts");
    QTest::addColumn<QList<QByteArray>>("names");
    QTest::addColumn<FieldAddresses>("addresses");

    // The reply-to role produces no Resent- field; the fixed order is Date, From, Sender, To, Cc,
    // Bcc, Message-ID.
    QTest::newRow("all five roles") << Texts{{EmailRecipient::sender, {"Relay <relay@resend.example.com>"}},
                                             {EmailRecipient::from, {"Helpdesk <helpdesk@example.com>"}},
                                             {EmailRecipient::to, {"Anne <anne@example.org>", "paul@example.org"}},
                                             {EmailRecipient::cc, {"Cc <cc@example.org>"}},
                                             {EmailRecipient::bcc, {"audit@example.org"}},
                                             {EmailRecipient::replyto, {"ignored@example.org"}}}
                                    << QList<QByteArray>{"Resent-Date", "Resent-From", "Resent-Sender",    "Resent-To",
                                                         "Resent-Cc",   "Resent-Bcc",  "Resent-Message-ID"}
                                    << FieldAddresses{{"Resent-From", {"helpdesk@example.com"}},
                                                      {"Resent-Sender", {"relay@resend.example.com"}},
                                                      {"Resent-To", {"anne@example.org", "paul@example.org"}},
                                                      {"Resent-Cc", {"cc@example.org"}},
                                                      {"Resent-Bcc", {"audit@example.org"}}};
    // The sender equals the only author apart from letter case, so no Resent-Sender is written.
    QTest::newRow("sender is the single author in another letter case")
        << Texts{{EmailRecipient::sender, {"Robot <HELPDESK@Example.COM>"}},
                 {EmailRecipient::from, {"Helpdesk <helpdesk@example.com>"}},
                 {EmailRecipient::to, {"anne@example.org"}}}
        << QList<QByteArray>{"Resent-Date", "Resent-From", "Resent-To", "Resent-Message-ID"}
        << FieldAddresses{{"Resent-From", {"helpdesk@example.com"}}};
    // With two authors the sender is required and is written.
    QTest::newRow("two authors and a sender")
        << Texts{{EmailRecipient::sender, {"Secretary <secretary@example.com>"}},
                 {EmailRecipient::from, {"Anne <anne@example.com>", "Paul <paul@example.com>"}},
                 {EmailRecipient::to, {"team@example.org"}}}
        << QList<QByteArray>{"Resent-Date", "Resent-From", "Resent-Sender", "Resent-To", "Resent-Message-ID"}
        << FieldAddresses{{"Resent-From", {"anne@example.com", "paul@example.com"}},
                          {"Resent-Sender", {"secretary@example.com"}}};
    // Only the first of two senders reaches Resent-Sender.
    QTest::newRow("two senders, the first is used")
        << Texts{{EmailRecipient::sender, {"first@example.com", "second@example.com"}},
                 {EmailRecipient::from, {"author@example.com"}},
                 {EmailRecipient::cc, {"team@example.org"}}}
        << QList<QByteArray>{"Resent-Date", "Resent-From", "Resent-Sender", "Resent-Cc", "Resent-Message-ID"}
        << FieldAddresses{{"Resent-Sender", {"first@example.com"}}};
    // With no author neither Resent-From nor Resent-Sender appears, yet the call still succeeds,
    // unlike the two-author case without a sender.
    QTest::newRow("sender without author")
        << Texts{{EmailRecipient::sender, {"relay@example.com"}}, {EmailRecipient::to, {"team@example.org"}}}
        << QList<QByteArray>{"Resent-Date", "Resent-To", "Resent-Message-ID"} << FieldAddresses{};
    // Empty To and Cc lists give no field at all, rather than an empty one.
    QTest::newRow("empty recipient lists are left out")
        << Texts{{EmailRecipient::from, {"author@example.com"}},
                 {EmailRecipient::to, {}},
                 {EmailRecipient::cc, {}},
                 {EmailRecipient::bcc, {"hidden@example.org"}}}
        << QList<QByteArray>{"Resent-Date", "Resent-From", "Resent-Bcc", "Resent-Message-ID"}
        << FieldAddresses{{"Resent-Bcc", {"hidden@example.org"}}};
}

// Checks success, that errorText is untouched, the exact order of all header names, and the parsed
// addresses of the listed fields.
void TestResentBlock::block()
{
    QFETCH(Texts, texts);
    QFETCH(QList<QByteArray>, names);
    QFETCH(FieldAddresses, addresses);

    const auto message = MessageFixture::load(QStringLiteral("plain-text.eml"));
    QVERIFY(message);
    // Names taken before the call, so the test can require that the original fields follow the new
    // block unchanged except for Return-Path.
    const QList<QByteArray> before = MessageFixture::headerNames(EmailHelper::serialize(message.get(), false));

    AddressingFixture addressing(texts);
    // A sentinel value shows that a successful call does not write errorText.
    QString errorText = QStringLiteral("left as it was");
    QVERIFY(EmailHelper::addResentBlock(message.get(), addressing.map(), DOMAIN, errorText));
    QCOMPARE(errorText, QStringLiteral("left as it was"));

    const QByteArray serialized = EmailHelper::serialize(message.get(), false);
    QList<QByteArray> expected = names;
    // Expected order: the block's names first, then every original name except Return-Path.
    for (const QByteArray& name : before) {
        if (name != "Return-Path")
            expected.append(name);
    }
    QCOMPARE(MessageFixture::headerNames(serialized), expected);
    // Only bare addresses are compared, so encoding and folding of display names cannot affect the
    // result.
    for (auto it = addresses.cbegin(); it != addresses.cend(); ++it)
        QCOMPARE(addressesOf(fieldValue(serialized, it.key())), it.value());
}

// Two authors and no sender must fail, set the error text, and leave the message byte-identical.
void TestResentBlock::severalAuthorsWithoutSenderAreRefused()
{
    const auto message = MessageFixture::load(QStringLiteral("delivered-traces.eml"));
    QVERIFY(message);
    const QByteArray before = EmailHelper::serialize(message.get(), false);

    AddressingFixture addressing(Texts{{EmailRecipient::from, {"anne@example.com", "paul@example.com"}},
                                       {EmailRecipient::to, {"team@example.org"}}});
    // The earlier text must be replaced, not kept or appended to.
    QString errorText = QStringLiteral("an earlier error");
    QVERIFY(!EmailHelper::addResentBlock(message.get(), addressing.map(), DOMAIN, errorText));
    QCOMPARE(errorText,
             QStringLiteral("A valid 'Resent-Sender' email address is required if no 'Resent-From' "
                            "address is provided"));
    // Comparing the whole serialization shows that nothing was written or removed before the
    // refusal.
    QCOMPARE(EmailHelper::serialize(message.get(), false), before);
}

// Two calls on one message must give two well-formed, distinct identifiers, and a date within the
// test's time window.
void TestResentBlock::resentMessageIdAndDate()
{
    const auto message = MessageFixture::load(QStringLiteral("plain-text.eml"));
    QVERIFY(message);
    AddressingFixture addressing(
        Texts{{EmailRecipient::from, {"a@example.com"}}, {EmailRecipient::to, {"b@example.org"}}});
    QString errorText;
    // Whole seconds bracket both calls, so a date with one-second resolution still falls between
    // start and end.
    const qint64 start = QDateTime::currentSecsSinceEpoch();
    QVERIFY(EmailHelper::addResentBlock(message.get(), addressing.map(), DOMAIN, errorText));
    QVERIFY(EmailHelper::addResentBlock(message.get(), addressing.map(), DOMAIN, errorText));
    const qint64 end = QDateTime::currentSecsSinceEpoch();

    const QByteArray serialized = EmailHelper::serialize(message.get(), false);
    QList<QByteArray> ids;
    QList<QByteArray> dates;
    for (const QByteArray& field : MessageFixture::headerFields(serialized)) {
        if (field.startsWith("Resent-Message-ID:"))
            ids.append(field.mid(18).trimmed());
        else if (field.startsWith("Resent-Date:"))
            dates.append(field.mid(12).trimmed());
    }
    QCOMPARE(ids.size(), 2);
    // Angle brackets around a local part without brackets, "@" or whitespace, then exactly the
    // test domain.
    const QRegularExpression idPattern(QStringLiteral("^<[^<>@\\s]+@resend\\.example\\.com>$"));
    for (const QByteArray& id : ids)
        QVERIFY2(idPattern.match(QString::fromLatin1(id)).hasMatch(), id.constData());
    QVERIFY(ids[0] != ids[1]);

    QCOMPARE(dates.size(), 2);
    // Only the first date found is decoded; GDateTimePtr owns the result, and the QVERIFY catches
    // a null from an unparsable value.
    const GDateTimePtr date(g_mime_utils_header_decode_date(dates[0].constData()));
    QVERIFY(date);
    QVERIFY(g_date_time_to_unix(date.get()) >= start && g_date_time_to_unix(date.get()) <= end);
}

// Delivery traces must go: Return-Path, Delivered-To, X-Original-To, and any
// Authentication-Results or ARC- field in any letter case.
void TestResentBlock::deliveryTracesAreRemoved()
{
    const auto message = MessageFixture::load(QStringLiteral("delivered-traces.eml"));
    QVERIFY(message);
    AddressingFixture addressing(
        Texts{{EmailRecipient::from, {"a@example.com"}}, {EmailRecipient::to, {"b@example.org"}}});
    QString errorText;
    QVERIFY(EmailHelper::addResentBlock(message.get(), addressing.map(), DOMAIN, errorText));

    const QList<QByteArray> names = MessageFixture::headerNames(EmailHelper::serialize(message.get(), false));
    QCOMPARE(names.count("Return-Path"), 0);
    QCOMPARE(names.count("Delivered-To"), 0);
    QCOMPARE(names.count("X-Original-To"), 0);
    // The verdicts of the hop that received it, whatever their letter case.
    for (const QByteArray& name : names)
        QVERIFY2(!name.toLower().startsWith("authentication-results") && !name.toLower().startsWith("arc-"),
                 name.constData());
    // Received fields are kept; this fixture yields exactly three.
    QCOMPARE(names.count("Received"), 3);
}

// On a message that was already resent, the new block must sit above the earlier one, which stays
// whole above Message-ID.
void TestResentBlock::newBlockGoesAboveAnEarlierOne()
{
    const auto message = MessageFixture::load(QStringLiteral("already-resent.eml"));
    QVERIFY(message);
    AddressingFixture addressing(Texts{{EmailRecipient::from, {"Archive <archive@example.com>"}},
                                       {EmailRecipient::to, {"records@example.org"}}});
    QString errorText;
    QVERIFY(EmailHelper::addResentBlock(message.get(), addressing.map(), DOMAIN, errorText));

    const QByteArray serialized = EmailHelper::serialize(message.get(), true);
    const QList<QByteArray> names = MessageFixture::headerNames(serialized);
    const QList<QByteArray> expectedStart{"Resent-Date",       "Resent-From",       "Resent-To",
                                          "Resent-Message-ID", "Resent-Date",       "Resent-From",
                                          "Resent-To",         "Resent-Message-ID", "Message-ID"};
    QCOMPARE(names.mid(0, expectedStart.size()), expectedStart);
    // fieldValue returns the first match, so this reads the new, topmost Resent-To.
    QCOMPARE(addressesOf(fieldValue(serialized, "Resent-To")), QStringList{"records@example.org"});
    // The serialized message must not contain this address anywhere.
    QVERIFY(!serialized.contains("supervisor@example.com"));
}

// A non-ASCII display name must be written as pure ASCII that GMime decodes back to the original
// name.
void TestResentBlock::nonAsciiNamesAreEncoded()
{
    const auto message = MessageFixture::load(QStringLiteral("plain-text.eml"));
    QVERIFY(message);
    AddressingFixture addressing(Texts{{EmailRecipient::from, {QStringLiteral("Service Qualité <qualite@example.fr>")}},
                                       {EmailRecipient::to, {"b@example.org"}}});
    QString errorText;
    QVERIFY(EmailHelper::addResentBlock(message.get(), addressing.map(), DOMAIN, errorText));

    const QByteArray value = fieldValue(EmailHelper::serialize(message.get(), false), "Resent-From");
    for (char c : value)
        QVERIFY(uchar(c) < 0x80);
    const GObjectPtr<InternetAddressList> list(internet_address_list_parse(nullptr, value.constData()));
    QCOMPARE(QString::fromUtf8(internet_address_get_name(internet_address_list_get_address(list.get(), 0))),
             QStringLiteral("Service Qualité"));
}

// Each entry is about 80 octets, for example the 55-octet address for recipient 1 plus its name
// and brackets. Forty of them joined with ", " come to roughly 3200 octets, far beyond 998 unless
// folded.
void TestResentBlock::longRecipientListIsFolded()
{
    const auto message = MessageFixture::load(QStringLiteral("plain-text.eml"));
    QVERIFY(message);
    QStringList recipients;
    QStringList expected;
    for (int i = 1; i <= 40; ++i) {
        expected.append(QStringLiteral("recipient.number.%1@departement-comptabilite.example.org").arg(i));
        recipients.append(QStringLiteral("Destinataire numéro %1 <%2>").arg(i).arg(expected.last()));
    }
    AddressingFixture addressing(Texts{{EmailRecipient::from, {"a@example.com"}}, {EmailRecipient::to, recipients}});
    QString errorText;
    QVERIFY(EmailHelper::addResentBlock(message.get(), addressing.map(), DOMAIN, errorText));

    // GMime folds the fields it is given (RFC 5322 section 2.2.3), so a long
    // list keeps every line well within 998 octets.
    const QByteArray serialized = EmailHelper::serialize(message.get(), true);
    QVERIFY(MessageFixture::longestLine(serialized) <= 998);
    // Folding must use CRLF only, never bare line feeds.
    QVERIFY(MessageFixture::hasOnlyCrlf(serialized));
    // The unfolded list must still parse back to all 40 addresses in their original order.
    QCOMPARE(addressesOf(fieldValue(serialized, "Resent-To")), expected);
}

// A block prepared once writes each address field as GMime writes the value
// it is given, into every message, each with an identifier of its own.
void TestResentBlock::oneBlockServesEveryMessage()
{
    // Thirty long, non-ASCII named recipients, so Resent-To must fold.
    QStringList recipients;
    for (int i = 1; i <= 30; ++i)
        recipients.append(QStringLiteral("Destinataire numéro %1 <destinataire.%1@comptabilite.example.org>").arg(i));
    AddressingFixture addressing(
        Texts{{EmailRecipient::sender, {QStringLiteral("Relais Régional <relay@resend.example.com>")}},
              {EmailRecipient::from, {QStringLiteral("Service Qualité <qualite@example.fr>")}},
              {EmailRecipient::to, recipients},
              {EmailRecipient::cc, {"\"Dupont, Anne\" <anne@example.org>", "paul@example.org"}},
              {EmailRecipient::bcc, {"audit@example.org"}}});
    // Field names paired with roles, used both to build the reference message and to compare the
    // two messages.
    const QList<QPair<QByteArray, EmailRecipient::Recipient>> fields{{"Resent-From", EmailRecipient::from},
                                                                     {"Resent-Sender", EmailRecipient::sender},
                                                                     {"Resent-To", EmailRecipient::to},
                                                                     {"Resent-Cc", EmailRecipient::cc},
                                                                     {"Resent-Bcc", EmailRecipient::bcc}};
    // A single block is built once and applied to two different messages; this addressing must
    // make it valid.
    const ResentBlock block(addressing.map(), DOMAIN);
    QVERIFY(block.isValid());

    QList<QByteArray> ids;
    for (const QString& name : {QStringLiteral("plain-text.eml"), QStringLiteral("delivered-traces.eml")}) {
        const auto message = MessageFixture::load(name);
        // An untouched second copy; prepending each field with the formatAddressList output shows
        // how GMime itself writes that value.
        const auto reference = MessageFixture::load(name);
        QVERIFY(message && reference);
        block.addTo(message.get());
        for (const auto& [field, role] : fields) {
            g_mime_object_prepend_header(GMIME_OBJECT(reference.get()), field.constData(),
                                         EmailHelper::formatAddressList(addressing.list(role)).constData(), nullptr);
        }
        const QList<QByteArray> written = MessageFixture::headerFields(EmailHelper::serialize(message.get(), false));
        const QList<QByteArray> expected = MessageFixture::headerFields(EmailHelper::serialize(reference.get(), false));
        for (const auto& [field, role] : fields) {
            // The init-capture binds the structured binding by reference, so the lambda can use
            // it.
            const auto named = [&field = field](const QByteArray& line) { return line.startsWith(field + ':'); };
            const auto found = std::find_if(written.cbegin(), written.cend(), named);
            QVERIFY2(found != written.cend(), field.constData());
            // The first field of that name must match the reference byte for byte, folding
            // included; only field contents are compared, not their positions.
            QCOMPARE(*found, *std::find_if(expected.cbegin(), expected.cend(), named));
        }
        QVERIFY(MessageFixture::longestLine(EmailHelper::serialize(message.get(), false)) <= 998);
        // Each message's identifier is collected to check that one block still gives every message
        // its own identifier.
        ids.append(fieldValue(EmailHelper::serialize(message.get(), false), "Resent-Message-ID"));
    }
    QVERIFY(!ids[0].isEmpty());
    QVERIFY(ids[0] != ids[1]);
}

// QTEST_GUILESS_MAIN builds main on QCoreApplication; the moc include is needed because the
// Q_OBJECT class is declared in this file.
QTEST_GUILESS_MAIN(TestResentBlock)
#include "tst_resentblock.moc"
