/*
 * Tests EmailHelper on raw message bytes and on GMime messages: line-end normalisation, removal of
 * Bcc fields from the header, parsing, reading Date and Subject, removing header fields by name,
 * serialization with blind copies hidden and CRLF line ends, and the check that throws before a
 * message goes on the wire. MessageFixture finds stored .eml files, parses bytes into a message,
 * and splits serialized output into header names or whole fields. So most tests go bytes, message,
 * serialize, then compare the header list or the bytes with what the row expects. Fixtures under
 * ../fidelity/ are read through fidelityBytes.
 */
#include <EmailHelper.h>
#include <Exception.h>
#include <MessageFixture.h>

#include <Translator.h>

#include <QTest>
#include <QTimeZone>

class TestMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void normalizeCrlf_data();
    void normalizeCrlf();
    void stripBcc_data();
    void stripBcc();
    void stripBccOnAStoredMessage();
    void parseMessageFromBytes();
    void parseMessageFromMissingFileThrows();
    void emailTimestamp_data();
    void emailTimestamp();
    void toQDateTime();
    void emailSubject_data();
    void emailSubject();
    void removeNamedHeaders();
    void serializeHidesBlindCopies_data();
    void serializeHidesBlindCopies();
    void serializeWritesCrlf_data();
    void serializeWritesCrlf();

    void attachedMessageKeepsItsBcc();
    void headerFieldsStayWhole_data();
    void headerFieldsStayWhole();
    void longHeaderLinesAreFolded_data();
    void longHeaderLinesAreFolded();
    void checkTransmittable_data();
    void checkTransmittable();
};

namespace {

// Gives empty bytes when the fixture cannot be read; parse then returns null, as
// parseMessageFromBytes shows, and the caller's QVERIFY(message) fails.
QByteArray fidelityBytes(const QString& name)
{
    QFile file(MessageFixture::path(QStringLiteral("../fidelity/") + name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

void TestMessages::normalizeCrlf_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    // Even empty input comes out with one line end: the result always ends with CRLF.
    QTest::newRow("empty") << QByteArray() << QByteArray("\r\n");
    // Each LF without a CR before it becomes CRLF, and a missing final line end is added.
    QTest::newRow("lone LF") << QByteArray("a\nb") << QByteArray("a\r\nb\r\n");
    QTest::newRow("already CRLF") << QByteArray("a\r\nb\r\n") << QByteArray("a\r\nb\r\n");
    // A CR alone is not a line end: it stays, and only the final CRLF is added.
    QTest::newRow("lone CR stays") << QByteArray("a\rb") << QByteArray("a\rb\r\n");
    // Two LFs in a row make an empty line, written as two CRLFs.
    QTest::newRow("mixed ends") << QByteArray("a\r\nb\nc\n\n") << QByteArray("a\r\nb\r\nc\r\n\r\n");
}

void TestMessages::normalizeCrlf()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(EmailHelper::normalizeCrlf(input), expected);
}

void TestMessages::stripBcc_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    // The field name matches regardless of case, and the continuation line starting with a blank
    // goes with its field; Bcc after the blank line is body text and stays.
    QTest::newRow("field and folded line go, body line stays")
        << QByteArray("From: a@example.com\r\nBCC: b@example.com,\r\n c@example.com\r\nTo: d@example.com\r\n\r\n"
                      "Bcc: c\r\n")
        << QByteArray("From: a@example.com\r\nTo: d@example.com\r\n\r\nBcc: c\r\n");
    QTest::newRow("first and last fields")
        << QByteArray("bcc: x@example.com\r\nFrom: a@example.com\r\nBcc: y@example.com\r\n\r\nbody")
        << QByteArray("From: a@example.com\r\n\r\nbody");
    // A continuation line starting with a tab also belongs to the Bcc field, while the
    // continuation of Subject stays.
    QTest::newRow("folded lines of other fields stay")
        << QByteArray("Subject: a\r\n b\r\nBcc: x@example.com\r\n\ty@example.com\r\nTo: z@example.com\r\n\r\n")
        << QByteArray("Subject: a\r\n b\r\nTo: z@example.com\r\n\r\n");
    // Only the name Bcc directly followed by a colon is removed; Resent-Bcc and Bcc with a blank
    // before the colon stay.
    QTest::newRow("Resent-Bcc and blank before colon stay")
        << QByteArray("From: a@example.com\r\nResent-Bcc: r@example.com\r\nBcc : s@example.com\r\n\r\nbody\r\n")
        << QByteArray("From: a@example.com\r\nResent-Bcc: r@example.com\r\nBcc : s@example.com\r\n\r\nbody\r\n");
    // Without a blank line ending the header, the input comes back unchanged.
    QTest::newRow("no blank line") << QByteArray("From: a@example.com\r\nBcc: b@example.com\r\n")
                                   << QByteArray("From: a@example.com\r\nBcc: b@example.com\r\n");
    // This message with LF line ends comes back unchanged, its Bcc included.
    QTest::newRow("LF line ends") << QByteArray("From: a@example.com\nBcc: b@example.com\n\nbody\n")
                                  << QByteArray("From: a@example.com\nBcc: b@example.com\n\nbody\n");
}

void TestMessages::stripBcc()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(EmailHelper::stripBcc(input), expected);
}

void TestMessages::stripBccOnAStoredMessage()
{
    QFile file(MessageFixture::path(QStringLiteral("delivered-traces.eml")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();

    const QByteArray stripped = EmailHelper::stripBcc(stored);
    QVERIFY(!stripped.contains("archive@example.org"));
    QVERIFY(!stripped.contains("audit@example.org"));
    // Exactly the two lines of the folded BCC field disappear, and no other byte is lost.
    QCOMPARE(stripped.size(),
             stored.size()
                 - qsizetype(strlen("BCC: Archive <archive@example.org>,\r\n"
                                    " Audit <audit@example.org>\r\n")));
    // The body line that only looks like a Bcc field is kept.
    QVERIFY(stripped.endsWith("Bcc: this body line is not a header field.\r\n"));

    const auto message = MessageFixture::parse(stripped);
    QVERIFY(message);
    // Parsed again, the message has no blind copies left, while its two Cc addresses are
    // untouched.
    QCOMPARE(internet_address_list_length(g_mime_message_get_bcc(message.get())), 0);
    QCOMPARE(internet_address_list_length(g_mime_message_get_cc(message.get())), 2);
}

void TestMessages::parseMessageFromBytes()
{
    QFile file(MessageFixture::path(QStringLiteral("plain-text.eml")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const auto message = MessageFixture::parse(file.readAll());
    QVERIFY(message);
    // The id is compared without angle brackets.
    QCOMPARE(QByteArray(g_mime_message_get_message_id(message.get())),
             QByteArray("20251209090000.4F2A1@mail.example.org"));

    // Empty bytes, and bytes with no header at all, both give a null message.
    QVERIFY(!MessageFixture::parse(QByteArray()));
    QVERIFY(!MessageFixture::parse(QByteArray("\x01\x02 no header at all\n")));
}

void TestMessages::parseMessageFromMissingFileThrows()
{
    const QString missing = MessageFixture::path(QStringLiteral("no-such-message.eml"));
    QFile file(missing);
    // ExistingOnly keeps open from creating the file; the failed open leaves the errorString that
    // the Exception must carry.
    QVERIFY(!file.open(QIODevice::ReadOnly | QIODevice::ExistingOnly));
    try {
        EmailHelper::parseMessage(missing);
        QFAIL("no exception");
    } catch (Exception& e) {
        // The detail is the function's signature, an arrow and the file's error text.
        QCOMPARE(e.detail(),
                 QStringLiteral("GMimeMessage* EmailHelper::parseMessage(const QString&) -> ") + file.errorString());
        QVERIFY(!e.parent());
    }

    // Loading an existing fixture gives a message.
    const auto message = MessageFixture::load(QStringLiteral("plain-text.eml"));
    QVERIFY(message);
}

void TestMessages::emailTimestamp_data()
{
    QTest::addColumn<QByteArray>("dateField");
    QTest::addColumn<QDateTime>("utc");
    QTest::addColumn<int>("offset");
    // Every valid row is the same moment, 09:00 UTC, written with different offsets.
    const QDateTime nineUtc(QDate(2025, 12, 9), QTime(9, 0), QTimeZone::utc());
    // 10:00 at +0100 is 09:00 UTC, with an offset of 3600 seconds.
    QTest::newRow("ahead of UTC") << QByteArray("Date: Tue, 09 Dec 2025 10:00:00 +0100\r\n") << nineUtc << 3600;
    // 05:30 at -0330 is 09:00 UTC; the offset is -(3 × 3600 + 30 × 60) = -12600 seconds.
    QTest::newRow("behind UTC, half hour")
        << QByteArray("Date: Tue, 09 Dec 2025 05:30:00 -0330\r\n") << nineUtc << -12600;
    QTest::newRow("UTC") << QByteArray("Date: Tue, 09 Dec 2025 09:00:00 +0000\r\n") << nineUtc << 0;
    // With no Date field, an unreadable one or an empty one, the timestamp is invalid.
    QTest::newRow("no Date") << QByteArray() << QDateTime() << 0;
    QTest::newRow("unreadable Date") << QByteArray("Date: sometime last week\r\n") << QDateTime() << 0;
    QTest::newRow("empty Date") << QByteArray("Date:\r\n") << QDateTime() << 0;
}

void TestMessages::emailTimestamp()
{
    QFETCH(QByteArray, dateField);
    QFETCH(QDateTime, utc);
    QFETCH(int, offset);
    // An empty dateField leaves the message without a Date field.
    const auto message = MessageFixture::parse("From: a@example.com\r\n" + dateField
                                               + "Subject: x\r\nMIME-Version: 1.0\r\n\r\nbody\r\n");
    QVERIFY(message);
    const QDateTime timestamp = EmailHelper::emailTimestamp(message.get());
    QCOMPARE(timestamp.isValid(), utc.isValid());
    // For invalid rows, validity is all there is to compare.
    if (!utc.isValid())
        return;
    QCOMPARE(timestamp.toUTC(), utc);
    QCOMPARE(timestamp.offsetFromUtc(), offset);
    // A zero offset gives Qt::UTC as the time spec, any other offset Qt::OffsetFromUTC.
    QCOMPARE(timestamp.timeSpec(), offset == 0 ? Qt::UTC : Qt::OffsetFromUTC);
}

void TestMessages::toQDateTime()
{
    // A null pointer gives an invalid QDateTime in both functions.
    QVERIFY(!EmailHelper::toQDateTime(nullptr).isValid());
    QVERIFY(!EmailHelper::emailTimestamp(nullptr).isValid());

    GTimeZone* zone = g_time_zone_new_offset(-5 * 3600);
    const GDateTimePtr time(g_date_time_new(zone, 2025, 12, 11, 7, 0, 0));
    // The zone can be dropped at once: GLib's date-time takes its own reference to it.
    g_time_zone_unref(zone);
    const QDateTime converted = EmailHelper::toQDateTime(time.get());
    QCOMPARE(converted.offsetFromUtc(), -5 * 3600);
    // The same instant in seconds since the epoch, and the -5 hour offset kept.
    QCOMPARE(converted.toSecsSinceEpoch(), qint64(g_date_time_to_unix(time.get())));
    // The wall-clock time stays 07:00 in that offset and is not turned into local time.
    QCOMPARE(converted.time(), QTime(7, 0));

    const auto stored = MessageFixture::load(QStringLiteral("undisclosed-recipients.eml"));
    // The fixture's Date compares equal to the moment built above.
    QCOMPARE(EmailHelper::emailTimestamp(stored.get()), converted);
}

void TestMessages::emailSubject_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("subject");
    QTest::newRow("ASCII") << "plain-text.eml"
                           << "Meeting notes";
    // The encoded word is decoded from its character set into Unicode.
    QTest::newRow("encoded word in ISO-8859-1") << "latin1-quoted-printable-base64.eml" << QStringLiteral("Café crème");
    QTest::newRow("no Subject") << "no-date-no-subject.eml" << QString();
}

void TestMessages::emailSubject()
{
    QFETCH(QString, fixture);
    QFETCH(QString, subject);
    const auto message = MessageFixture::load(fixture);
    QVERIFY(message);
    const QString read = EmailHelper::emailSubject(message.get());
    QCOMPARE(read, subject);
    // QCOMPARE treats a null and an empty QString as equal, so a missing Subject is checked to be
    // null here.
    QCOMPARE(read.isNull(), subject.isNull());
}

void TestMessages::removeNamedHeaders()
{
    const auto message = MessageFixture::load(QStringLiteral("delivered-traces.eml"));
    QVERIFY(message);
    const QList<QByteArray> before = MessageFixture::headerNames(EmailHelper::serialize(message.get(), false));
    // The fixture has three Received fields.
    QCOMPARE(before.count("Received"), 3);

    EmailHelper::removeNamedHeaders(GMIME_OBJECT(message.get()), "Received");
    QList<QByteArray> expected = before;
    expected.removeAll("Received");
    // Every Received field goes and the other fields keep their order.
    QCOMPARE(MessageFixture::headerNames(EmailHelper::serialize(message.get(), false)), expected);

    const QByteArray unchanged = EmailHelper::serialize(message.get(), false);
    EmailHelper::removeNamedHeaders(GMIME_OBJECT(message.get()), "X-Not-There");
    // A name that is not present leaves the serialized bytes the same to the byte.
    QCOMPARE(EmailHelper::serialize(message.get(), false), unchanged);
}

void TestMessages::serializeHidesBlindCopies_data()
{
    QTest::addColumn<bool>("hideBcc");
    QTest::newRow("shown") << false;
    QTest::newRow("hidden") << true;
}

void TestMessages::serializeHidesBlindCopies()
{
    QFETCH(bool, hideBcc);
    const auto message = MessageFixture::load(QStringLiteral("already-resent.eml"));
    QVERIFY(message);

    const QByteArray bytes = EmailHelper::serialize(message.get(), hideBcc);
    // The fields of the fixture, in the order serialize writes them.
    QList<QByteArray> expected{
        "Resent-Date", "Resent-From", "Resent-To",    "Resent-Bcc",   "Resent-Message-ID",
        "Return-Path", "Message-ID",  "Date",         "From",         "To",
        "Bcc",         "Subject",     "MIME-Version", "Content-Type", "Content-Transfer-Encoding"};
    // Hiding removes Resent-Bcc as well as Bcc.
    if (hideBcc) {
        expected.removeAll("Resent-Bcc");
        expected.removeAll("Bcc");
    }
    QCOMPARE(MessageFixture::headerNames(bytes), expected);
    // The address appears in the output only when blind copies are shown.
    QCOMPARE(bytes.contains("supervisor@example.com"), !hideBcc);
    QVERIFY(MessageFixture::hasOnlyCrlf(bytes));
    QVERIFY(bytes.endsWith("The printer on the second floor is out of toner again.\r\n"));

    // Hiding leaves the message object itself untouched.
    QCOMPARE(internet_address_list_length(g_mime_message_get_bcc(message.get())), 1);
    QVERIFY(g_mime_object_get_header(GMIME_OBJECT(message.get()), "Resent-Bcc"));
}

void TestMessages::serializeWritesCrlf_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("expectedEnd");

    QFile mixed(MessageFixture::path(QStringLiteral("mixed-inline-attachments.eml")));
    QVERIFY(mixed.open(QIODevice::ReadOnly));
    const QByteArray crlf = mixed.readAll();
    QByteArray lf = crlf;
    // The same multipart with every CRLF turned into LF, so both line-end styles are checked on
    // one structure.
    lf.replace("\r\n", "\n");

    QTest::newRow("LF-only message") << QByteArray("From: a@example.com\nTo: b@example.com\nSubject: line ends\n"
                                                   "MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\n"
                                                   "first line\nsecond line\n")
                                     << QByteArray("\r\n\r\nfirst line\r\nsecond line\r\n");
    // Both multipart rows must end with the closing boundary line and CRLF.
    QTest::newRow("multipart with a preamble") << crlf << QByteArray("\r\n--mixed_outer_7c1d--\r\n");
    QTest::newRow("LF-only multipart with a preamble") << lf << QByteArray("\r\n--mixed_outer_7c1d--\r\n");
}

void TestMessages::serializeWritesCrlf()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, expectedEnd);
    const auto message = MessageFixture::parse(stored);
    QVERIFY(message);
    const QByteArray bytes = EmailHelper::serialize(message.get(), true);
    QVERIFY(MessageFixture::hasOnlyCrlf(bytes));
    QVERIFY(bytes.endsWith(expectedEnd));
    // A preamble is kept, after the blank line that ends the header.
    if (stored.contains("This is a multi-part message in MIME format."))
        QVERIFY(bytes.contains("\r\n\r\nThis is a multi-part message in MIME format.\r\n"));
}

// Only the message's own header loses its blind copies: an attached message
// is sent as it was written.
void TestMessages::attachedMessageKeepsItsBcc()
{
    const QByteArray stored = fidelityBytes(QStringLiteral("attached-message-with-bcc.eml"));
    const auto message = MessageFixture::parse(stored);
    QVERIFY(message);
    const QByteArray bytes = EmailHelper::serialize(message.get(), true);
    QVERIFY(!bytes.contains("outer.secret@example.org"));
    const qsizetype inner = stored.indexOf("From: Paul Girard");
    // The attached message, from its From field up to the line end before the boundary that closes
    // it.
    const QByteArray attached = stored.mid(inner, stored.indexOf("\r\n--attached_04--") - inner);
    // Proves the slice does hold a Bcc field, so the next check is not empty.
    QVERIFY(attached.contains("Bcc: Inner Archive <inner.archive@example.org>\r\n"));
    // The attached message goes out byte for byte, its Bcc included.
    QVERIFY(bytes.contains(attached));
}

void TestMessages::headerFieldsStayWhole_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QList<QByteArray>>("fields");
    QTest::newRow("NUL in a value: dropped, the rest of the field kept")
        << fidelityBytes(QStringLiteral("nul-in-header-fields.eml"))
        << QList<QByteArray>{"Subject: f4 nul and the rest of the subject", "X-Note: a note",
                             "Date: Tue, 09 Dec 2025 10:00:00 +0100", "MIME-Version: 1.0"};
    QTest::newRow("no line end after the last field")
        << fidelityBytes(QStringLiteral("header-only-without-final-line-end.eml"))
        << QList<QByteArray>{"Message-ID: <fidelity-header-only@example.org>", "Subject: header fields only"};
    // Without the bare CR, "one" and what follows join into one Subject value, so the Bcc text
    // never becomes a field.
    QTest::newRow("bare CR in a value: dropped")
        << QByteArray("From: a@example.com\r\nSubject: one\rBcc: b@example.com\r\nTo: c@example.com\r\n\r\nx\r\n")
        << QList<QByteArray>{"Subject: oneBcc: b@example.com", "To: c@example.com"};
}

// GMime keeps a header value as a C string: a NUL or a missing line end would
// glue the next field written to it, a bare CR would reach the wire.
void TestMessages::headerFieldsStayWhole()
{
    QFETCH(QByteArray, stored);
    QFETCH(QList<QByteArray>, fields);
    const auto message = MessageFixture::parse(stored);
    QVERIFY(message);
    // Changes the Content-Type after parsing; rereading the output below shows the change was
    // written and reads back.
    g_mime_object_set_content_type_parameter(g_mime_message_get_mime_part(message.get()), "format", "flowed");
    const QByteArray bytes = EmailHelper::serialize(message.get(), true);
    QVERIFY(MessageFixture::hasOnlyCrlf(bytes));
    QVERIFY(!bytes.contains('\0'));
    const QList<QByteArray> written = MessageFixture::headerFields(bytes);
    // Each expected field must appear whole, not joined to another.
    for (const QByteArray& field : fields)
        QVERIFY2(written.contains(field), field.constData());
    QVERIFY(!MessageFixture::headerNames(bytes).contains("Bcc"));
    const auto reread = MessageFixture::parse(bytes);
    QVERIFY(reread);
    QCOMPARE(QByteArray(g_mime_object_get_content_type_parameter(g_mime_message_get_mime_part(reread.get()), "format")),
             QByteArray("flowed"));
}

// RFC 5322 section 2.1.1: a line of more than 998 octets is folded where the
// field has white space; one without goes out as it came.
void TestMessages::longHeaderLinesAreFolded_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QByteArray>("unfoldable");
    // An empty value means no line is exempt from the length check.
    QTest::newRow("addresses with blanks between them") << "header-lines-over-998.eml" << QByteArray();
    QTest::newRow("no blank to fold at") << "unfoldable-header-line.eml"
                                         << "X-Token: " + QByteArray(1200, 'x');
}

// RFC 5322 section 2.1.1: a line of more than 998 octets is folded where the
// field has white space; one without goes out as it came.
void TestMessages::longHeaderLinesAreFolded()
{
    QFETCH(QString, fixture);
    QFETCH(QByteArray, unfoldable);
    const QByteArray stored = fidelityBytes(fixture);
    const auto message = MessageFixture::parse(stored);
    QVERIFY(message);
    const QByteArray bytes = EmailHelper::serialize(message.get(), true);
    // Folding must not change the fields as MessageFixture::headerFields reports them.
    QCOMPARE(MessageFixture::headerFields(bytes), MessageFixture::headerFields(stored));
    // The split on LF leaves each line its CR, so 998 octets plus the CR make the limit of 999.
    for (const QByteArray& line : bytes.split('\n')) {
        if (unfoldable.isEmpty() || !line.startsWith(unfoldable))
            QVERIFY2(line.size() <= 999, line.left(40).constData());
    }
    if (!unfoldable.isEmpty())
        QVERIFY(bytes.contains("\r\n" + unfoldable + "\r\n"));
}

void TestMessages::checkTransmittable_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("key");
    // No blank line yet: each row ends the header itself or adds fields first.
    const QByteArray head = "From: a@example.com\r\nTo: b@example.com\r\n";
    QTest::newRow("CRLF only") << head + "\r\nline\r\n" << QString();
    // A Bcc line after the blank line is body text and passes.
    QTest::newRow("Bcc in the body") << head + "\r\nBcc: x\r\n" << QString();
    // Text with no line end at all passes.
    QTest::newRow("no line end at all") << QByteArray("Subject: x") << QString();
    // A bare CR, a bare LF or a NUL anywhere makes the message untransmittable.
    QTest::newRow("bare CR") << head + "\r\na\r.\r\n"
                             << "UntransmittableMessage";
    QTest::newRow("bare LF") << head + "\r\na\nb\r\n"
                             << "UntransmittableMessage";
    QTest::newRow("NUL") << head + "\r\na" + QByteArray(1, '\0') + "b\r\n"
                         << "UntransmittableMessage";
    // A Bcc field in the header is refused, whatever the case of its name.
    QTest::newRow("Bcc in the header") << head + "bcc: c@example.com\r\n\r\nx\r\n"
                                       << "BlindCopyInHeader";
    // Resent-Bcc is refused too, even with a blank before the colon that stripBcc leaves alone.
    QTest::newRow("Resent-Bcc in the header") << "Resent-Bcc : c@example.com\r\n" + head + "\r\nx\r\n"
                                              << "BlindCopyInHeader";
}

void TestMessages::checkTransmittable()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, key);
    try {
        EmailHelper::checkTransmittable(bytes);
        // No exception: the row must expect none.
        QVERIFY2(key.isEmpty(), qPrintable(key));
    } catch (Exception& e) {
        // The expected text is looked up through the same Translator, so it holds whatever the
        // Translator gives for the key.
        QCOMPARE(e.detail(),
                 QStringLiteral("void EmailHelper::checkTransmittable(const QByteArray&) -> ")
                     + Translator::getInstance()->string(key));
    }
}

QTEST_GUILESS_MAIN(TestMessages)
#include "tst_messages.moc"
