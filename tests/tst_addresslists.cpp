/*
 * Tests of EmailHelper's address-list functions, one by one. They cover reading a stored message's
 * mailboxes by role, converting GMime address lists into FullEmailAddress lists, purging a
 * recipients map, merging and de-duplicating lists, filtering invalid addresses, formatting a
 * header value, and building wrapped text or HTML lists of links. MessageFixture loads the stored
 * .eml messages. AddressingFixture builds per-role lists from address texts and gives out its map
 * and its lists by reference, so each function works on the fixture's own objects. Addresses a
 * function takes out of a fixture list are deleted by the test itself.
 */
#include <AddressingFixture.h>
#include <EmailHelper.h>
#include <MessageFixture.h>

#include <QRegularExpression>
#include <QTest>

using Texts = QMap<EmailRecipient::Recipient, QStringList>;

namespace {

// Projects a list onto its addresses, in order, for comparison against plain strings.
QStringList emails(const QList<FullEmailAddress*>& list)
{
    QStringList result;
    for (const FullEmailAddress* address : list)
        result.append(address->email());
    return result;
}

// An address without a display name contributes an empty string, so positions stay aligned with
// emails().
QStringList displayNames(const QList<FullEmailAddress*>& list)
{
    QStringList result;
    for (const FullEmailAddress* address : list)
        result.append(address->displayName());
    return result;
}

// The expected anchor: %1 appears both in the mailto href and as the link text.
QString link(const QString& address, const QString& style)
{
    return QStringLiteral("<a href=\"mailto:%1\" style=\"%2\">%1</a>").arg(address, style);
}

} // namespace

// Each slot exercises one EmailHelper function, with data rows where the cases vary only in input.
class TestAddressLists : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void mailboxesFrom_data();
    void mailboxesFrom();
    void mailboxesToFullEmailsReportsEmptyLists_data();
    void mailboxesToFullEmailsReportsEmptyLists();
    void mailboxesToFullEmailsAppendsToTheTarget();
    void purgeRecipientsMap();
    void recipientsOnlyToList_data();
    void recipientsOnlyToList();
    void deDuplicateEmailsList();
    void filtersIllegalEmails();
    void formatAddressList_data();
    void formatAddressList();
    void formatAddressListEncodesNonAsciiNames();
    void buildEmailsLinks_data();
    void buildEmailsLinks();
    void buildEmailsLinksEscapesMarkup();
};

// The role column is an int so that a value outside the enum (42) can be passed.
void TestAddressLists::mailboxesFrom_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("isNull");
    QTest::addColumn<QStringList>("emails");
    QTest::addColumn<QStringList>("names");

    // An unknown role yields a null list, not an empty one.
    QTest::newRow("unknown role") << "plain-text.eml" << int(EmailRecipient::unknown) << true << QStringList()
                                  << QStringList();
    // A field missing from the message also yields null.
    QTest::newRow("no Cc field") << "to-with-group.eml" << int(EmailRecipient::cc) << true << QStringList()
                                 << QStringList();
    QTest::newRow("author") << "plain-text.eml" << int(EmailRecipient::from) << false
                            << QStringList{"martin.leroy@example.org"} << QStringList{"Martin Leroy"};
    // Group members are flattened in among the plain mailboxes. Bob has no display name and gives
    // "".
    QTest::newRow("group of two and a mailbox")
        << "to-with-group.eml" << int(EmailRecipient::to) << false
        << QStringList{"alice.moreau@example.org", "bob.lambert@example.org", "carol.petit@example.net"}
        << QStringList{"Alice Moreau", "", "Carol Petit"};
    // An empty group makes the field present, so the list is non-null but empty.
    QTest::newRow("only an empty group") << "undisclosed-recipients.eml" << int(EmailRecipient::to) << false
                                         << QStringList() << QStringList();
    QTest::newRow("sender") << "delivered-traces.eml" << int(EmailRecipient::sender) << false
                            << QStringList{"robot@lists.example.org"} << QStringList{"Mailing list robot"};
    QTest::newRow("reply-to") << "delivered-traces.eml" << int(EmailRecipient::replyto) << false
                              << QStringList{"team@example.org"} << QStringList{"Project team"};
    QTest::newRow("copies, one bare") << "delivered-traces.eml" << int(EmailRecipient::cc) << false
                                      << QStringList{"paul.girard@example.net", "sophie.martin@example.com"}
                                      << QStringList{"Paul Girard", ""};
    // A folded header written in upper case is still found.
    QTest::newRow("folded upper-case BCC")
        << "delivered-traces.eml" << int(EmailRecipient::bcc) << false
        << QStringList{"archive@example.org", "audit@example.org"} << QStringList{"Archive", "Audit"};
    // The encoded-word display name is decoded to Unicode.
    QTest::newRow("encoded display name")
        << "latin1-quoted-printable-base64.eml" << int(EmailRecipient::from) << false
        << QStringList{"martin.leroy@example.org"} << QStringList{QStringLiteral("Martin Léroy")};
    // An out-of-range role falls back to reading From.
    QTest::newRow("role out of range reads From")
        << "plain-text.eml" << 42 << false << QStringList{"martin.leroy@example.org"} << QStringList{"Martin Leroy"};
}

void TestAddressLists::mailboxesFrom()
{
    QFETCH(QString, fixture);
    QFETCH(int, role);
    QFETCH(bool, isNull);
    QFETCH(QStringList, emails);
    QFETCH(QStringList, names);

    const auto message = MessageFixture::load(fixture);
    QVERIFY(message);
    const OwnedAddressList list(EmailHelper::mailboxesFrom(EmailRecipient::Recipient(role), message.get()));
    QCOMPARE(list == nullptr, isNull);
    if (isNull)
        return;
    // The leading :: is needed because the fetched QStringList named emails hides the helper
    // function.
    QCOMPARE(::emails(*list), emails);
    QCOMPARE(displayNames(*list), names);
    // No address has a QObject parent that would delete it, so freeing them rests with the list's
    // owner alone.
    for (const FullEmailAddress* address : *list)
        QVERIFY(!address->parent());
}

void TestAddressLists::mailboxesToFullEmailsReportsEmptyLists_data()
{
    QTest::addColumn<bool>("nullList");
    QTest::addColumn<QString>("errors");
    QTest::addColumn<QString>("expected");
    const QString text = QStringLiteral("No email addresses in the provided list");
    QTest::newRow("null list, no earlier error") << true << QString() << text;
    // An earlier error is kept, and the new text is joined to it with ", ".
    QTest::newRow("null list after an error") << true << "Earlier error"
                                              << "Earlier error, " + text;
    QTest::newRow("empty list") << false << QString() << text;
}

void TestAddressLists::mailboxesToFullEmailsReportsEmptyLists()
{
    QFETCH(bool, nullList);
    QFETCH(QString, errors);
    QFETCH(QString, expected);

    const GObjectPtr<InternetAddressList> empty(nullList ? nullptr : internet_address_list_new());
    // With a null target, nothing is allocated for a null or empty input, and the target stays
    // null.
    QList<FullEmailAddress*>* target = nullptr;
    EmailHelper::mailboxesToFullEmails(empty.get(), &target, errors);
    QCOMPARE(errors, expected);
    QVERIFY(!target);

    // With an existing target, the pointer is kept and nothing is appended. errors still holds the
    // first call's text and is not checked again.
    QList<FullEmailAddress*> existing;
    QList<FullEmailAddress*>* existingTarget = &existing;
    EmailHelper::mailboxesToFullEmails(empty.get(), &existingTarget, errors);
    QCOMPARE(existingTarget, &existing);
    QVERIFY(existing.isEmpty());
}

void TestAddressLists::mailboxesToFullEmailsAppendsToTheTarget()
{
    // An empty group, a plain mailbox and a group with one member, in that order.
    const GObjectPtr<InternetAddressList> list(
        internet_address_list_parse(nullptr, "Nobody:;, Zoe Roux <zoe.roux@example.org>, Team: a@example.org;"));
    QVERIFY(list);

    AddressingFixture owner(Texts{{EmailRecipient::to, {QStringLiteral("first@example.org")}}});
    QList<FullEmailAddress*>* target = &owner.list(EmailRecipient::to);
    QString errors;
    EmailHelper::mailboxesToFullEmails(list.get(), &target, errors);
    QCOMPARE(target, &owner.list(EmailRecipient::to));
    // The empty group adds nothing, and the group's member is flattened into the list.
    QCOMPARE(::emails(*target), (QStringList{"first@example.org", "zoe.roux@example.org", "a@example.org"}));
    // The empty-list message is reported although two addresses were converted; the only empty
    // entry is the group Nobody.
    QCOMPARE(errors, QStringLiteral("No email addresses in the provided list"));
}

void TestAddressLists::purgeRecipientsMap()
{
    RecipientsMap empty;
    // An empty map is a valid input and stays empty.
    EmailHelper::purgeRecipientsMap(empty);
    QVERIFY(empty.isEmpty());

    AddressingFixture fixture(Texts{{EmailRecipient::from, {"a@example.org"}},
                                    {EmailRecipient::to, {"b@example.org", "c@example.org"}},
                                    {EmailRecipient::cc, {}}});
    // The copy is taken before purging; QMap's implicit sharing means the purge detaches and
    // leaves the copy alone.
    const RecipientsMap borrowed = fixture.map();
    EmailHelper::purgeRecipientsMap(fixture.map());
    QVERIFY(fixture.map().isEmpty());
    // The copy keeps all three keys, including cc with its empty list.
    QCOMPARE(borrowed.size(), 3);
}

void TestAddressLists::recipientsOnlyToList_data()
{
    QTest::addColumn<Texts>("texts");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("to, cc, bcc in order without duplicates")
        << Texts{{EmailRecipient::from, {"A <a@example.org>"}},
                 {EmailRecipient::to, {"B <b@example.org>", "c@example.org"}},
                 {EmailRecipient::cc, {"b@example.org"}},
                 {EmailRecipient::bcc, {"d@example.org"}}}
        << QStringList{"b@example.org", "c@example.org", "d@example.org"};
    // The comparison is case-sensitive, so both spellings stay. This differs from
    // deDuplicateEmailsList.
    QTest::newRow("letter case counts") << Texts{{EmailRecipient::to, {"x@example.org"}},
                                                 {EmailRecipient::cc, {"X@Example.org"}}}
                                        << QStringList{"x@example.org", "X@Example.org"};
    // Sender and From are not recipients, so the result is empty.
    QTest::newRow("sender and author only")
        << Texts{{EmailRecipient::sender, {"s@example.org"}}, {EmailRecipient::from, {"f@example.org"}}}
        << QStringList();
}

void TestAddressLists::recipientsOnlyToList()
{
    QFETCH(Texts, texts);
    QFETCH(QStringList, expected);
    AddressingFixture fixture(texts);
    QCOMPARE(EmailHelper::recipientsOnlyToList(fixture.map()), expected);
}

void TestAddressLists::deDuplicateEmailsList()
{
    AddressingFixture fixture(
        Texts{{EmailRecipient::from, {"Alice <ALICE@example.org>"}},
              {EmailRecipient::to,
               {"alice@example.org", "Bob <bob@example.org>", "Ally <Alice@Example.Org>", "carol@example.org"}}});
    // EmailAddress::init keeps blanks, so this address compares only once trimmed.
    fixture.list(EmailRecipient::to)[3]->EmailAddress::init(QStringLiteral(" alice@example.org "));
    QList<FullEmailAddress*>& list = fixture.list(EmailRecipient::to);
    const QList<FullEmailAddress*> before = list;

    EmailHelper::deDuplicateEmailsList(&fixture.list(EmailRecipient::from), &list);
    QCOMPARE(::emails(list), QStringList{"bob@example.org"});

    // The removed addresses still exist: the owner releases them.
    QList<FullEmailAddress*> removed = before;
    // before still holds all four pointers; taking Bob out leaves the three the function removed.
    removed.removeAll(list.first());
    QCOMPARE(removed.size(), 3);
    // The removed entries keep their order and their display names.
    QCOMPARE(removed[1]->displayName(), QStringLiteral("Ally"));
    qDeleteAll(removed);
}

void TestAddressLists::filtersIllegalEmails()
{
    // Five texts: an address with a blank and no domain, a domain with an underscore and a display
    // name with a stray quote are among them.
    AddressingFixture fixture(Texts{{EmailRecipient::to,
                                     {"Anne Martin <anne@example.org>", "bad address@", "paul@exam_ple.org",
                                      "Zoe <zoe@example.org>", "Jo\"e <joe@example.org>"}}});
    // The filter returns a new list of the valid entries and leaves the input untouched, still
    // five long.
    const QList<FullEmailAddress*> valid = EmailHelper::filtersIllegalEmails(fixture.list(EmailRecipient::to));
    QCOMPARE(::emails(valid), (QStringList{"anne@example.org", "zoe@example.org"}));
    QCOMPARE(fixture.list(EmailRecipient::to).size(), 5);
}

void TestAddressLists::formatAddressList_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("empty") << QStringList() << QByteArray();
    QTest::newRow("bare address") << QStringList{"a@example.org"} << QByteArray("a@example.org");
    QTest::newRow("display name") << QStringList{"Martin Leroy <martin.leroy@example.org>"}
                                  << QByteArray("Martin Leroy <martin.leroy@example.org>");
    QTest::newRow("two addresses") << QStringList{"Anne <anne@example.org>", "paul@example.org"}
                                   << QByteArray("Anne <anne@example.org>, paul@example.org");
    // A display name containing a comma is quoted so the header reads as one address.
    QTest::newRow("name needing quotes") << QStringList{"Dubois, Claire <claire@example.net>"}
                                         << QByteArray("\"Dubois, Claire\" <claire@example.net>");
}

void TestAddressLists::formatAddressList()
{
    QFETCH(QStringList, texts);
    QFETCH(QByteArray, expected);
    // The fixture starts empty; add() fills the To list from the texts.
    AddressingFixture fixture;
    fixture.add(EmailRecipient::to, texts);
    QCOMPARE(EmailHelper::formatAddressList(fixture.list(EmailRecipient::to)), expected);
}

void TestAddressLists::formatAddressListEncodesNonAsciiNames()
{
    AddressingFixture fixture(Texts{{EmailRecipient::to, {QStringLiteral("Élodie Durand <elodie@example.fr>")}}});
    const QByteArray value = EmailHelper::formatAddressList(fixture.list(EmailRecipient::to));
    // A name that is not ASCII is written as an RFC 2047 encoded word ("=?"), so every byte of the
    // value stays below 0x80.
    QVERIFY(value.contains("=?"));
    for (char c : value)
        QVERIFY(uchar(c) < 0x80);

    // Parsing the value back with GMime gives one mailbox with the original name and address, so
    // the encoding round-trips.
    const GObjectPtr<InternetAddressList> parsed(internet_address_list_parse(nullptr, value.constData()));
    QCOMPARE(internet_address_list_length(parsed.get()), 1);
    InternetAddress* address = internet_address_list_get_address(parsed.get(), 0);
    QCOMPARE(QString::fromUtf8(internet_address_get_name(address)), QStringLiteral("Élodie Durand"));
    QCOMPARE(QByteArray(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))),
             QByteArray("elodie@example.fr"));
}

void TestAddressLists::buildEmailsLinks_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("indent");
    QTest::addColumn<bool>("html");
    QTest::addColumn<QString>("style");
    QTest::addColumn<QString>("expected");

    const QString style = QStringLiteral("color: green;text-decoration:none;");
    // In angle brackets each of these is 30 characters long.
    const QStringList thirty{"anne.martin@example-mail.org", "paul.durand@example-mail.org",
                             "lucie.petit@example-mail.org"};
    const QString indent34(34, QLatin1Char(' '));

    QTest::newRow("empty list") << QStringList() << 120 << 34 << false << QString() << QString();
    // Two addresses and their ", " take 62 columns. The third goes after a CRLF and 34 spaces,
    // with its separator after the indent.
    QTest::newRow("text, third item wraps under indent 34")
        << thirty << 120 << 34 << false << QString()
        << "<anne.martin@example-mail.org>, <paul.durand@example-mail.org>\r\n" + indent34
            + ", <lucie.petit@example-mail.org>";
    // Text mode shows the display name when there is one, and brackets a bare address.
    QTest::newRow("text shows display names")
        << QStringList{"Anne Martin <anne@example.org>", "paul@example.org"} << 120 << 34 << false << QString()
        << "Anne Martin <anne@example.org>, <paul@example.org>";
    // At indent 0 the wrapped item starts the new line without ", ".
    QTest::newRow("reaching the limit exactly breaks")
        << QStringList{"anne.martin@example-mail.org", "paul.durand@example-mail.org", "abcdef@example.org"} << 80 << 0
        << false << QString()
        << "<anne.martin@example-mail.org>, <paul.durand@example-mail.org>\r\n<abcdef@example.org>";
    // HTML links show only the address, never the display name, and the break is "<br/>" with no
    // separator after it.
    QTest::newRow("HTML, indent 0, no separator after the break")
        << QStringList{"Service des achats groupes <achats@example.org>",
                       "Direction regionale Sud-Ouest <dr.so@example.org>",
                       "Accueil du siege social <accueil.siege@example.org>"}
        << 120 << 0 << true << style
        << link("achats@example.org", style) + ", " + link("dr.so@example.org", style) + "<br/>"
            + link("accueil.siege@example.org", style);
    // An empty style leaves out the style attribute.
    QTest::newRow("HTML without style") << QStringList{"Anne <anne@example.org>"} << 120 << 0 << true << QString()
                                        << "<a href=\"mailto:anne@example.org\">anne@example.org</a>";
    // An item longer than the width still breaks first, so the output opens with CRLF and the
    // indent.
    QTest::newRow("text, first item longer than the limit")
        << QStringList{"Jean-Baptiste Delacroix-Montfort <jb.delacroix-montfort@example.org>"} << 60 << 10 << false
        << QString()
        << "\r\n" + QString(10, QLatin1Char(' '))
            + ", Jean-Baptiste Delacroix-Montfort <jb.delacroix-montfort@example.org>";
    // In HTML the same case opens with "<br/>".
    QTest::newRow("HTML, first item longer than the limit")
        << QStringList{"Jean-Baptiste Delacroix-Montfort <jb.delacroix-montfort@example.org>"} << 60 << 0 << true
        << style << "<br/>" + link("jb.delacroix-montfort@example.org", style);
}

void TestAddressLists::buildEmailsLinks()
{
    QFETCH(QStringList, texts);
    QFETCH(int, width);
    QFETCH(int, indent);
    QFETCH(bool, html);
    QFETCH(QString, style);
    QFETCH(QString, expected);
    AddressingFixture fixture;
    fixture.add(EmailRecipient::to, texts);
    QCOMPARE(EmailHelper::buildEmailsLinks(fixture.list(EmailRecipient::to), width, indent, html, style), expected);
}

void TestAddressLists::buildEmailsLinksEscapesMarkup()
{
    const QString style = QStringLiteral("color: green;text-decoration:none;");
    AddressingFixture fixture;
    // add() with no texts creates the To list, which the hand-built address is then appended to.
    fixture.add(EmailRecipient::to, {});
    auto* hostile = new FullEmailAddress();
    fixture.list(EmailRecipient::to).append(hostile);
    // EmailAddress::init sets the text as given, so the quoted local part keeps its markup.
    hostile->EmailAddress::init(QStringLiteral("\"<img src=x onerror=alert(1)>\"@example.com"));

    // In HTML, quotes and angle brackets in the address are turned into entities both in the href
    // and in the link text.
    const QString escaped = QStringLiteral("&quot;&lt;img src=x onerror=alert(1)&gt;&quot;@example.com");
    QCOMPARE(EmailHelper::buildEmailsLinks(fixture.list(EmailRecipient::to), 120, 0, true, style),
             link(escaped, style));
    // Text mode writes the address unescaped, only bracketed.
    QCOMPARE(EmailHelper::buildEmailsLinks(fixture.list(EmailRecipient::to), 120, 34, false, QString()),
             QStringLiteral("<\"<img src=x onerror=alert(1)>\"@example.com>"));

    // The same addresses read from a stored message: only the link markup
    // remains once the links are taken out.
    const auto message = MessageFixture::load(QStringLiteral("to-markup-address.eml"));
    QVERIFY(message);
    for (EmailRecipient::Recipient role : {EmailRecipient::from, EmailRecipient::to}) {
        const OwnedAddressList list(EmailHelper::mailboxesFrom(role, message.get()));
        QVERIFY(list);
        // The same markup read from a stored message must also be escaped for both From and To.
        QString links = EmailHelper::buildEmailsLinks(*list, 120, 0, true, style);
        QVERIFY(links.contains(QStringLiteral("&quot;")));
        // Every anchor whose href, style and text hold no raw quote or angle bracket is removed.
        // An empty remainder shows that no unescaped markup lies outside such anchors.
        links.remove(QRegularExpression(QStringLiteral("<a href=\"mailto:[^\"<>]*\" style=\"[^\"<>]*\">[^\"<>]*</a>")));
        QCOMPARE(links, QString());
    }
}

QTEST_GUILESS_MAIN(TestAddressLists)
#include "tst_addresslists.moc"
