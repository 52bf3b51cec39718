/*
 * Data-driven Qt Test cases for EmailAddress and FullEmailAddress. Each _data slot fills a table
 * of named rows, and QTest runs the slot of the same name without the suffix once per row, reading
 * the columns back with QFETCH. The plain checks look at how a text splits at '@' into user and
 * domain, how brackets are dropped, and what the member and static validity checks say. The full
 * checks add display names, RFC 2047 renderings and the checking setters, whose Exception detail
 * starts with the signature of the throwing method. The last test of each group checks which
 * QObject parent a copy or an assignment ends up with.
 */
#include <EmailAddress.h>
#include <Exception.h>
#include <FullEmailAddress.h>

#include <QPointer>
#include <QTest>

// The plain and full address classes: parsing, rendering, validation and the
// failures of their checking setters.
class TestEmailAddress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every _data slot comes right before its test slot; QTest pairs them by name and calls the
    // test once for each row the _data slot adds.
    void plainParsing_data();
    void plainParsing();
    void initWithoutAtKeepsDomain();
    void emptyTextChangesNothing();
    void setEmail_data();
    void setEmail();
    // A copy takes its parent from the source; the assignment case sits with the full address
    // tests.
    void plainCopyTakesSourceParent();

    void fullParsing_data();
    void fullParsing();
    void initWithoutBlankKeepsDisplayName();
    void encodings_data();
    void encodings();
    void displayNames_data();
    void displayNames();
    void fullEmail();
    void setFullEmail_data();
    void setFullEmail();
    // Copy construction and assignment treat the QObject parent differently, so one test covers
    // both.
    void copyTakesSourceParentAssignmentKeepsOwn();
};

void TestEmailAddress::plainParsing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("domain");
    // valid is what the member isEmailValid must return for the parsed object, and also what the
    // static isEmailValid must return for the raw text.
    QTest::addColumn<bool>("valid");

    // clang-format off
    QTest::newRow("bare") << "john.doe@example.com" << "john.doe" << "example.com" << true;
    // A bracket pair around the address is dropped before the split, so user and domain come out
    // as for the bare row.
    QTest::newRow("angle brackets") << "<john.doe@example.com>" << "john.doe" << "example.com" << true;
    // A lone leading or trailing bracket is dropped as well; the pair need not be whole.
    QTest::newRow("leading bracket only") << "<john@example.com" << "john" << "example.com" << true;
    QTest::newRow("trailing bracket only") << "john@example.com>" << "john" << "example.com" << true;
    // Only one bracket is taken from each end: the inner pair stays inside user and domain, and
    // validation then refuses both.
    QTest::newRow("doubled brackets") << "<<john@example.com>>" << "<john" << "example.com>" << false;
    // Case is kept as written in both parts and does not affect validity.
    QTest::newRow("upper case") << "John.DOE@Example.COM" << "John.DOE" << "Example.COM" << true;
    // Plus, percent and hyphen pass in the local part, and a hyphen passes inside a domain label.
    QTest::newRow("percent plus hyphen") << "a+b%c-d@mail-relay.example.org" << "a+b%c-d" << "mail-relay.example.org"
                                         << true;
    // The plain check accepts an underscore in the domain, while isFullEmailValid refuses the same
    // domain in the fullParsing rows.
    QTest::newRow("underscore in domain") << "john@mail_relay.example.com" << "john" << "mail_relay.example.com"
                                          << true;
    // The domain needs at least one dot: a single label fails.
    QTest::newRow("domain without dot") << "john@localhost" << "john" << "localhost" << false;
    // The last label needs two or more characters and no digit, so both this row and the next
    // fail.
    QTest::newRow("one-letter last label") << "john@example.c" << "john" << "example.c" << false;
    QTest::newRow("digit in last label") << "john@example.c0m" << "john" << "example.c0m" << false;
    // A local part beyond ASCII is an address (RFC 6531 section 3.3), for a
    // server that offers SMTPUTF8; a domain is held in its ASCII form.
    QTest::newRow("accented local part") << "josé@example.com" << "josé" << "example.com" << true;
    // A non-ASCII letter in the domain fails, while its ASCII-compatible A-label form in the next
    // two rows passes, in an inner label or in the last one.
    QTest::newRow("accented domain") << "john@exämple.com" << "john" << "exämple.com" << false;
    QTest::newRow("A-label domain") << "john@xn--exmple-cua.com" << "john" << "xn--exmple-cua.com" << true;
    QTest::newRow("A-label top-level domain") << "john@example.xn--p1ai" << "john" << "example.xn--p1ai" << true;
    // A C1 control or a no-break space in the local part fails, although other characters beyond
    // ASCII pass there.
    QTest::newRow("C1 control in local part") << QStringLiteral("jo\u0085e@example.com") << QStringLiteral("jo\u0085e")
                                              << "example.com" << false;
    QTest::newRow("no-break space in local part") << QStringLiteral("jo\u00a0e@example.com")
                                                  << QStringLiteral("jo\u00a0e") << "example.com" << false;
    // Without '@' the whole text becomes the user and the domain stays empty. email() still joins
    // the two with '@', giving the text followed by a bare '@'.
    QTest::newRow("no at") << "johndoe" << "johndoe" << "" << false;
    // The split is made at the first '@'; everything after it, the second '@' included, goes to
    // the domain, which then fails.
    QTest::newRow("two at") << "john@doe@example.com" << "john" << "doe@example.com" << false;
    // Blanks are not trimmed: they stay in the user or the domain and make the address invalid.
    QTest::newRow("leading blank") << " john@example.com" << " john" << "example.com" << false;
    QTest::newRow("trailing blank") << "john@example.com " << "john" << "example.com " << false;
    QTest::newRow("blank inside") << "john doe@example.com" << "john doe" << "example.com" << false;
    // A lone "@" and an empty bracket pair both give two empty parts, which render as "@" and
    // fail.
    QTest::newRow("at only") << "@" << "" << "" << false;
    QTest::newRow("empty brackets") << "<>" << "" << "" << false;
    // No case folding of U+017F (long s) to "s" in a domain; in a local part
    // the Kelvin sign stays itself, a letter beyond ASCII, not "K".
    QTest::newRow("long s in domain") << QStringLiteral("user@example.\u017Fe") << "user"
                                      << QStringLiteral("example.\u017Fe") << false;
    // The Kelvin sign counts as a letter beyond ASCII in the local part and passes there. In the
    // fullParsing rows the same sign in a domain fails.
    QTest::newRow("Kelvin sign in local part") << QStringLiteral("\u212Aate@example.com")
                                               << QStringLiteral("\u212Aate") << "example.com" << true;
    // A final line feed stays at the end of the domain and the check refuses it.
    QTest::newRow("final line feed") << "john@example.com\n" << "john" << "example.com\n" << false;
    // clang-format on
}

void TestEmailAddress::plainParsing()
{
    QFETCH(QString, text);
    QFETCH(QString, user);
    QFETCH(QString, domain);
    QFETCH(bool, valid);

    // Built from the raw text, so every row goes through the same parsing as init.
    const EmailAddress address(text);
    QCOMPARE(address.user(), user);
    // mailbox() returns the same text as user() in every row.
    QCOMPARE(address.mailbox(), user);
    QCOMPARE(address.domain(), domain);
    // The expected email is built from the columns rather than the text, so the check holds for
    // invalid rows too: the "no at" row expects "johndoe@".
    const QString email = user + QLatin1Char('@') + domain;
    QCOMPARE(address.email(), email);
    // toString(false) gives the bare form, while toString(true) wraps the same text in angle
    // brackets, whatever its validity.
    QCOMPARE(address.toString(false), email);
    QCOMPARE(address.toString(true), QLatin1Char('<') + email + QLatin1Char('>'));
    QCOMPARE(address.isEmailValid(), valid);
    // The static check on the unparsed text must agree with the member check on the parsed object
    // for every row.
    QCOMPARE(EmailAddress::isEmailValid(text), valid);
}

void TestEmailAddress::initWithoutAtKeepsDomain()
{
    // The first address supplies the domain that the next init leaves in place.
    EmailAddress address(QStringLiteral("john@example.com"));
    // The brackets are dropped and, with no '@', only the user part is replaced.
    address.init(QStringLiteral("<jane>"));
    QCOMPARE(address.user(), QStringLiteral("jane"));
    QCOMPARE(address.domain(), QStringLiteral("example.com"));
    // The new user joined with the earlier domain forms a valid address again.
    QVERIFY(address.isEmailValid());
}

void TestEmailAddress::emptyTextChangesNothing()
{
    EmailAddress address(QStringLiteral("john@example.com"));
    // Both a null QString and an empty one leave the object as it was.
    address.init(QString());
    address.init(QStringLiteral(""));
    QCOMPARE(address.email(), QStringLiteral("john@example.com"));

    // A default-constructed address has two empty parts: it renders as "@" and fails the check.
    const EmailAddress empty;
    QCOMPARE(empty.email(), QStringLiteral("@"));
    QVERIFY(!empty.isEmailValid());
}

void TestEmailAddress::setEmail_data()
{
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("text");
    // result is what setEmail returns: the address held before the call, which is "@" for an
    // object built from empty text.
    QTest::addColumn<QString>("result");
    // error is the expected Exception detail; an empty cell means the call must not throw.
    QTest::addColumn<QString>("error");
    // after is email() once the call has returned or thrown.
    QTest::addColumn<QString>("after");

    // clang-format off
    QTest::newRow("valid") << "old@example.com" << "new@example.org" << "old@example.com" << ""
                           << "new@example.org";
    // setEmail drops brackets just as parsing does.
    QTest::newRow("brackets dropped") << "old@example.com" << "<new@example.org>" << "old@example.com" << ""
                                      << "new@example.org";
    QTest::newRow("from an empty object") << "" << "new@example.org" << "@" << "" << "new@example.org";
    // A refused address throws and leaves the old address in place.
    QTest::newRow("invalid")
        << "old@example.com" << "new@localhost" << ""
        << "QString EmailAddress::setEmail(const QString&) -> Malformed email address [new@localhost]"
        << "old@example.com";
    // Text with a display name is refused here, although FullEmailAddress parsing accepts the same
    // form.
    QTest::newRow("display name refused")
        << "old@example.com" << "New <new@example.org>" << ""
        << "QString EmailAddress::setEmail(const QString&) -> Malformed email address [New <new@example.org>]"
        << "old@example.com";
    // Empty text throws, whereas init silently ignores it.
    QTest::newRow("empty") << "old@example.com" << "" << ""
                           << "QString EmailAddress::setEmail(const QString&) -> Malformed email address []"
                           << "old@example.com";
    // clang-format on
}

void TestEmailAddress::setEmail()
{
    QFETCH(QString, initial);
    QFETCH(QString, text);
    QFETCH(QString, result);
    QFETCH(QString, error);
    QFETCH(QString, after);

    EmailAddress address(initial);
    // QCOMPARE returns from the slot on a mismatch, so a wrong return value is reported before the
    // no-throw check.
    try {
        QCOMPARE(address.setEmail(text), result);
        // Reached only when setEmail returned, which a row with an error text must not allow.
        QVERIFY2(error.isEmpty(), "setEmail should have thrown");
    } catch (Exception& e) {
        // The detail holds the method signature, the message and the refused text in brackets.
        QCOMPARE(e.detail(), error);
        // The thrown Exception is created without a QObject parent.
        QVERIFY(!e.parent());
    }
    // Checked after both paths, so a refusal must leave the address unchanged.
    QCOMPARE(address.email(), after);
}

void TestEmailAddress::plainCopyTakesSourceParent()
{
    QObject parent;
    const EmailAddress source(QStringLiteral("john@example.com"), &parent);
    // The copy constructor takes no parent argument, so the parent comes from the source.
    const EmailAddress copy(source);
    QCOMPARE(copy.parent(), &parent);
    QCOMPARE(copy.user(), QStringLiteral("john"));
    QCOMPARE(copy.domain(), QStringLiteral("example.com"));
    // The copy keeps the meta-object of EmailAddress.
    QCOMPARE(copy.metaObject()->className(), "EmailAddress");
}

void TestEmailAddress::fullParsing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<QString>("email");
    // rendered is toString(rfc2047None): the name in double quotes, then the bracketed address.
    QTest::addColumn<QString>("rendered");
    // fullValid is both the member and the static isFullEmailValid, the latter applied to the raw
    // text.
    QTest::addColumn<bool>("fullValid");
    // plainValid is isEmailValid, which looks at the address part alone.
    QTest::addColumn<bool>("plainValid");

    // clang-format off
    QTest::newRow("two-word name") << "John Doe <john.doe@example.com>" << "John Doe" << "john.doe@example.com"
                                   << "\"John Doe\" <john.doe@example.com>" << true << true;
    QTest::newRow("quoted name") << "\"John Doe\" <john.doe@example.com>" << "John Doe" << "john.doe@example.com"
                                 << "\"John Doe\" <john.doe@example.com>" << true << true;
    // Without a name, displayName is empty and the rendering is the bracketed address alone.
    QTest::newRow("bare address") << "john.doe@example.com" << "" << "john.doe@example.com"
                                  << "<john.doe@example.com>" << true << true;
    QTest::newRow("bracketed address") << "<john.doe@example.com>" << "" << "john.doe@example.com"
                                       << "<john.doe@example.com>" << true << true;
    // A name followed by a bare address, with no brackets, still splits at the last blank.
    QTest::newRow("name and bare address") << "John Doe john.doe@example.com" << "John Doe"
                                           << "john.doe@example.com" << "\"John Doe\" <john.doe@example.com>"
                                           << true << true;
    // With a trailing blank nothing splits: all of the text becomes the display name, the address
    // stays empty and renders as "@", and both checks fail.
    QTest::newRow("trailing blank") << "John Doe <john.doe@example.com> " << "John Doe <john.doe@example.com>"
                                    << "@" << "\"John Doe <john.doe@example.com>\" <@>" << false << false;
    // A leading blank is dropped when there is no name, so the address parses as in the bare row.
    QTest::newRow("leading blank") << " john.doe@example.com" << "" << "john.doe@example.com"
                                   << "<john.doe@example.com>" << true << true;
    // Inner quotes are kept as they are: the full check fails, while the address on its own
    // passes.
    QTest::newRow("quote inside name") << "John \"JD\" Doe <jd@example.com>" << "John \"JD\" Doe"
                                       << "jd@example.com" << "\"John \"JD\" Doe\" <jd@example.com>" << false
                                       << true;
    // isFullEmailValid accepts a comma and accented letters in the name, whereas the stricter
    // isDisplayNameValid rows refuse both.
    QTest::newRow("comma in name") << "Doe, John <john@example.com>" << "Doe, John" << "john@example.com"
                                   << "\"Doe, John\" <john@example.com>" << true << true;
    QTest::newRow("accented name") << "Élodie Durand <elodie@example.fr>" << "Élodie Durand"
                                   << "elodie@example.fr" << "\"Élodie Durand\" <elodie@example.fr>" << true
                                   << true;
    QTest::newRow("accented address") << "José <josé@example.com>" << "José" << "josé@example.com"
                                      << "\"José\" <josé@example.com>" << true << true;
    // The full check refuses an underscore in the domain but not in the local part, as the next
    // row shows; the plain check accepts both.
    QTest::newRow("underscore in domain") << "<john@mail_relay.example.com>" << "" << "john@mail_relay.example.com"
                                          << "<john@mail_relay.example.com>" << false << true;
    QTest::newRow("underscore in local part") << "<john_doe@example.com>" << "" << "john_doe@example.com"
                                              << "<john_doe@example.com>" << true << true;
    QTest::newRow("one-letter last label") << "John <john@example.c>" << "John" << "john@example.c"
                                           << "\"John\" <john@example.c>" << false << false;
    QTest::newRow("two at") << "John <john@doe@example.com>" << "John" << "john@doe@example.com"
                            << "\"John\" <john@doe@example.com>" << false << false;
    QTest::newRow("upper case") << "JOHN DOE <JOHN@EXAMPLE.COM>" << "JOHN DOE" << "JOHN@EXAMPLE.COM"
                                << "\"JOHN DOE\" <JOHN@EXAMPLE.COM>" << true << true;
    // Percent sequences in the name are kept literally, both in displayName and in the rendering.
    QTest::newRow("percent sequences in name") << "%1 %2 <agent@example.com>" << "%1 %2" << "agent@example.com"
                                               << "\"%1 %2\" <agent@example.com>" << true << true;
    // Without a blank before '<' no name is split off: only the final '>' is dropped, and the rest
    // becomes an address that both checks refuse.
    QTest::newRow("name glued to bracket") << "John<john@example.com>" << "" << "John<john@example.com"
                                           << "<John<john@example.com>" << false << false;
    // An address that would put a command of its own into the SMTP dialogue.
    QTest::newRow("commands after the address")
        << "a@example.org>\r\nNOOP\r\n<e@example.com>" << "" << "a@example.org>\r\nNOOP\r\n<e@example.com"
        << "<a@example.org>\r\nNOOP\r\n<e@example.com>" << false << false;
    // A line feed or a C1 control in the name fails the full check while the address still passes
    // the plain one.
    QTest::newRow("line feed in name") << "John\nDoe <john@example.com>" << "John\nDoe" << "john@example.com"
                                       << "\"John\nDoe\" <john@example.com>" << false << true;
    QTest::newRow("C1 control in name") << QStringLiteral("John\u0085Doe <john@example.com>")
                                        << QStringLiteral("John\u0085Doe") << "john@example.com"
                                        << QStringLiteral("\"John\u0085Doe\" <john@example.com>") << false << true;
    // A long s or a Kelvin sign in the domain fails both checks; neither is folded to an ASCII
    // letter.
    QTest::newRow("long s in domain") << QStringLiteral("<john@example.\u017Fe>") << ""
                                      << QStringLiteral("john@example.\u017Fe")
                                      << QStringLiteral("<john@example.\u017Fe>") << false << false;
    QTest::newRow("Kelvin sign in domain") << QStringLiteral("<john@\u212Aelvin.example.com>") << ""
                                           << QStringLiteral("john@\u212Aelvin.example.com")
                                           << QStringLiteral("<john@\u212Aelvin.example.com>") << false << false;
    // clang-format on
}

void TestEmailAddress::fullParsing()
{
    QFETCH(QString, text);
    QFETCH(QString, displayName);
    QFETCH(QString, email);
    QFETCH(QString, rendered);
    QFETCH(bool, fullValid);
    QFETCH(bool, plainValid);

    const FullEmailAddress address(text);
    QCOMPARE(address.displayName(), displayName);
    // hasDisplayName is true exactly when the expected name is non-empty, for every row.
    QCOMPARE(address.hasDisplayName(), !displayName.isEmpty());
    QCOMPARE(address.email(), email);
    QCOMPARE(address.toString(rfc2047None), rendered);
    // toString(true) drops the display name and brackets the address only; the bool overload and
    // the rfc2047Encoding overload give different forms.
    QCOMPARE(address.toString(true), QLatin1Char('<') + email + QLatin1Char('>'));
    // The member and the static full checks must agree, like the plain ones.
    QCOMPARE(address.isFullEmailValid(), fullValid);
    QCOMPARE(FullEmailAddress::isFullEmailValid(text), fullValid);
    // isEmailValid on a full address judges only its address part, so it can differ from
    // fullValid.
    QCOMPARE(address.isEmailValid(), plainValid);
}

void TestEmailAddress::initWithoutBlankKeepsDisplayName()
{
    FullEmailAddress address(QStringLiteral("John Doe <john@example.com>"));
    // Text with no blank outside the brackets, once the tabs are dropped, replaces only the
    // address and keeps the earlier display name.
    address.init(QStringLiteral("\t<jane@example.org>\t"));
    QCOMPARE(address.displayName(), QStringLiteral("John Doe"));
    QCOMPARE(address.email(), QStringLiteral("jane@example.org"));

    // A quoted name before a bare address replaces the name, with its quotes removed.
    address.init(QStringLiteral("\"Jane Roe\" jane@example.org"));
    QCOMPARE(address.displayName(), QStringLiteral("Jane Roe"));
}

void TestEmailAddress::encodings_data()
{
    QTest::addColumn<QString>("text");
    // The encoding is stored as an int so that a row can hold a value outside the enum.
    QTest::addColumn<int>("encoding");
    QTest::addColumn<QString>("rendered");

    QTest::newRow("none") << "Élodie <elodie@example.fr>" << int(rfc2047None) << "\"Élodie\" <elodie@example.fr>";
    // Standard encoding writes the non-ASCII name as a B (base64) encoded word, without quotes.
    QTest::newRow("standard") << "Élodie <elodie@example.fr>" << int(rfc2047Standard)
                              << "=?UTF-8?B?w4lsb2RpZQ==?= <elodie@example.fr>";
    // Alternate encoding writes the name as a Q (quoted-printable style) encoded word.
    QTest::newRow("alternate") << "Élodie <elodie@example.fr>" << int(rfc2047Alternate)
                               << "=?UTF-8?Q?=C3=89lodie?= <elodie@example.fr>";
    // A value outside the enum, 7 here, renders just as rfc2047Standard does.
    QTest::newRow("out of range as standard")
        << "Élodie <elodie@example.fr>" << 7 << "=?UTF-8?B?w4lsb2RpZQ==?= <elodie@example.fr>";
    // An ASCII-only name takes neither quotes nor an encoded word under standard encoding, whereas
    // rfc2047None quotes every name.
    QTest::newRow("ascii name unquoted") << "John <john@example.com>" << int(rfc2047Standard)
                                         << "John <john@example.com>";
    // With no name, every encoding gives the bracketed address alone.
    QTest::newRow("no name") << "elodie@example.fr" << int(rfc2047Alternate) << "<elodie@example.fr>";
}

void TestEmailAddress::encodings()
{
    QFETCH(QString, text);
    QFETCH(int, encoding);
    QFETCH(QString, rendered);
    QCOMPARE(FullEmailAddress(text).toString(static_cast<rfc2047Encoding>(encoding)), rendered);
}

void TestEmailAddress::displayNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");

    // The empty name counts as valid.
    QTest::newRow("empty") << "" << true;
    QTest::newRow("two words") << "John Doe" << true;
    QTest::newRow("hyphen and apostrophe") << "Jean-Luc O'Neil" << true;
    QTest::newRow("initials") << "J. R. R. Tolkien" << true;
    // Surrounding double quotes are accepted.
    QTest::newRow("quoted") << "\"John Doe\"" << true;
    QTest::newRow("upper case") << "JOHN DOE" << true;
    // Digits, commas, letters beyond ASCII and line feeds are refused, so these rows accept only
    // ASCII letters, blanks and the punctuation of the rows above.
    QTest::newRow("digit") << "Agent 007" << false;
    QTest::newRow("comma") << "Doe, John" << false;
    QTest::newRow("accented letter") << "Élodie" << false;
    QTest::newRow("long s") << QStringLiteral("Jame\u017F") << false;
    QTest::newRow("line feed") << "John\nDoe" << false;
}

void TestEmailAddress::displayNames()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    // The static check is tested first, on the bare name.
    QCOMPARE(FullEmailAddress::isDisplayNameValid(name), valid);
    FullEmailAddress address(QStringLiteral("john@example.com"));
    // setDisplayName stores the name even when the check refuses it.
    address.setDisplayName(name);
    QCOMPARE(address.displayName(), name);
    // The member check on the stored name must match the static one.
    QCOMPARE(address.isDisplayNameValid(), valid);
}

void TestEmailAddress::fullEmail()
{
    const FullEmailAddress valid(QStringLiteral("John Doe <john@example.com>"));
    // fullEmail returns the same quoted form as toString(rfc2047None) when the address is valid.
    QCOMPARE(valid.fullEmail(), QStringLiteral("\"John Doe\" <john@example.com>"));

    const FullEmailAddress invalid(QStringLiteral("John Doe <john@localhost>"));
    try {
        // An address whose domain has no dot makes fullEmail throw instead of returning.
        invalid.fullEmail();
        QFAIL("fullEmail should have thrown");
    } catch (Exception& e) {
        // The detail quotes the whole rendered address, name included, in brackets.
        QCOMPARE(e.detail(),
                 QStringLiteral("QString FullEmailAddress::fullEmail() -> Malformed email address "
                                "[\"John Doe\" <john@localhost>]"));
        QVERIFY(!e.parent());
    }
}

void TestEmailAddress::setFullEmail_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("after");

    // before is the rendering of the object that setFullEmail starts from.
    const QString before = QStringLiteral("\"John Doe\" <john@example.com>");
    // Every refusal quotes the address the object already holds, not the text passed, so all three
    // refused rows share one detail.
    const QString refused = QStringLiteral("QString FullEmailAddress::setFullEmail(const QString&) -> "
                                           "Malformed email address [%1]")
                                .arg(before);
    // clang-format off
    QTest::newRow("bare address keeps name") << "jane@example.org" << "" << "\"John Doe\" <jane@example.org>";
    QTest::newRow("bracketed address") << "<jane@example.org>" << "" << "\"John Doe\" <jane@example.org>";
    // setFullEmail applies the plain check, so an underscore in the domain is accepted although
    // isFullEmailValid would refuse it.
    QTest::newRow("underscore in domain passes the plain check")
        << "jane@mail_relay.example.org" << "" << "\"John Doe\" <jane@mail_relay.example.org>";
    // Text that carries a display name of its own is refused.
    QTest::newRow("text with a display name") << "Jane Roe <jane@example.org>" << refused << before;
    QTest::newRow("invalid address") << "jane@localhost" << refused << before;
    // Empty text is refused here, unlike init, which ignores it.
    QTest::newRow("empty") << "" << refused << before;
    // clang-format on
}

void TestEmailAddress::setFullEmail()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    QFETCH(QString, after);

    FullEmailAddress address(QStringLiteral("John Doe <john@example.com>"));
    try {
        // In every accepted row setFullEmail returns the rendering held before the call.
        QCOMPARE(address.setFullEmail(text), QStringLiteral("\"John Doe\" <john@example.com>"));
        QVERIFY2(error.isEmpty(), "setFullEmail should have thrown");
    } catch (Exception& e) {
        QCOMPARE(e.detail(), error);
        QVERIFY(!e.parent());
    }
    // Checked on both paths: a refused text must leave name and address unchanged.
    QCOMPARE(address.toString(rfc2047None), after);
}

void TestEmailAddress::copyTakesSourceParentAssignmentKeepsOwn()
{
    QObject sourceParent;
    QObject targetParent;
    // The source has no display name, so its rendering is the bracketed address only.
    const FullEmailAddress source(QStringLiteral("john@example.com"), &sourceParent);

    const FullEmailAddress copy(source);
    // As with the plain class, the copy gets the source's parent.
    QCOMPARE(copy.parent(), &sourceParent);
    QCOMPARE(copy.toString(rfc2047None), QStringLiteral("<john@example.com>"));
    // A full address reports the meta-object of EmailAddress.
    QCOMPARE(copy.metaObject()->className(), "EmailAddress");

    FullEmailAddress target(QStringLiteral("Jane Roe <jane@example.org>"), &targetParent);
    // Assignment copies the address and the empty display name but keeps the target's own parent.
    target = source;
    QCOMPARE(target.parent(), &targetParent);
    // The target's earlier display name is replaced by the source's empty one.
    QCOMPARE(target.displayName(), QString());
    QCOMPARE(target.user(), QStringLiteral("john"));
    QCOMPARE(target.domain(), QStringLiteral("example.com"));

    // The temporary made for the by-value argument must not stay a child.
    QCOMPARE(sourceParent.children().size(), 2);
    QCOMPARE(targetParent.children().size(), 1);
}

// QTEST_GUILESS_MAIN creates a QCoreApplication, with no GUI, and runs every private slot.
QTEST_GUILESS_MAIN(TestEmailAddress)
#include "tst_emailaddress.moc"
