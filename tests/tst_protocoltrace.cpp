/*
 * Tests the protocol trace: the hex dump layout, the label the libcurl debug callback gives each
 * info type (in English and French), the one-line dialogue callback, masking of credentials in
 * sent lines, and a real SMTP session on loopback whose trace must hold no credential. The helpers
 * in the anonymous namespace feed a copy of the bytes to a callback and capture the stream it
 * writes to: stdout for the debug callback, stderr for the dialogue callback. Expected debug
 * output is built with dumpOf, so only the format tests pin down the layout itself.
 */
#include <EmailHelper.h>
#include <Exception.h>
#include <LangBundle.h>
#include <SmtpConfig.h>
#include <Translator.h>
#include <callbacks_p.h>

#include <LanguageScope.h>
#include <OutputCapture.h>
#include <SmtpTestServer.h>

#include <QTest>

#include <cstdio>
#include <memory>

namespace {

// Runs dump into a temporary file and reads it back. The unique_ptr deleter closes the file on
// every return. If tmpfile fails, a marker string comes back, so any comparison fails instead of
// crashing.
QByteArray dumpOf(const char* label, const QByteArray& bytes)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(tmpfile(), fclose);
    if (!file)
        return "tmpfile failed";
    // dump takes a mutable pointer, so a copy is needed because the argument is const.
    QByteArray copy = bytes;
    dump(label, file.get(), reinterpret_cast<unsigned char*>(copy.data()), static_cast<size_t>(copy.size()));
    // Without the rewind the position stays at the end after dump, fread returns 0 and the result
    // would be empty.
    rewind(file.get());
    QByteArray written;
    char buffer[4096];
    size_t count;
    // Reads in chunks until fread returns 0. The 65552-byte case produces far more than one
    // buffer.
    while ((count = fread(buffer, 1, sizeof buffer, file.get())) > 0)
        written.append(buffer, static_cast<qsizetype>(count));
    return written;
}

// Calls the callback with a null handle and a null user pointer, so the callback can rely only on
// type, data and size.
QByteArray debugOutput(curl_infotype type, const QByteArray& bytes)
{
    QByteArray copy = bytes;
    OutputCapture capture(stdout);
    debugCallback(nullptr, type, copy.data(), static_cast<size_t>(copy.size()), nullptr);
    return capture.finish();
}

// Captures stderr, where the dialogue callback writes, unlike the debug callback.
QByteArray dialogOutput(curl_infotype type, const QByteArray& bytes)
{
    QByteArray copy = bytes;
    OutputCapture capture(stderr);
    dialogCallback(nullptr, type, copy.data(), static_cast<size_t>(copy.size()), nullptr);
    return capture.finish();
}

} // namespace

class TestProtocolTrace : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void dumpFormat_data();
    void dumpFormat();
    void dumpOffsetsPastFourDigits();
    void debugCallbackLabels_data();
    void debugCallbackLabels();
    void debugCallbackTextAndUnknownTypes();
    void debugCallbackLabelsInFrench();
    void dialogCallbackLines_data();
    void dialogCallbackLines();
    void sentCredentialsMasked_data();
    void sentCredentialsMasked();
    void realSessionShowsNoCredential_data();
    void realSessionShowsNoCredential();
};

// Layout checked here: a header "label, N octets (0x%08x)", then one line per 16 bytes with a
// "%04x: " offset and each byte as two hex digits and a space. A short last line pads three blanks
// per missing byte before the characters, and a blank line ends the dump. For example, "QUIT\r\n"
// is 6 bytes, so 10 slots give 30 blanks, and CR LF show as "..".
void TestProtocolTrace::dumpFormat_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray blanks(3, ' ');
    QTest::newRow("QUIT CR LF") << QByteArray("QUIT\r\n")
                                << ("=> Sending header, 6 octets (0x00000006)\n"
                                    "0000: 51 55 49 54 0d 0a "
                                    + blanks.repeated(10) + "QUIT..\n\n");
    QTest::newRow("16 bytes, one line") << QByteArray("0123456789abcdef")
                                        << QByteArray("=> Sending header, 16 octets (0x00000010)\n"
                                                      "0000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 "
                                                      "0123456789abcdef\n\n");
    QTest::newRow("17 bytes, two lines") << QByteArray("0123456789abcdefg")
                                         << ("=> Sending header, 17 octets (0x00000011)\n"
                                             "0000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 "
                                             "0123456789abcdef\n"
                                             "0010: 67 "
                                             + blanks.repeated(15) + "g\n\n");
    // Zero bytes give only the header and the closing blank line, with no offset line.
    QTest::newRow("0 bytes") << QByteArray() << QByteArray("=> Sending header, 0 octets (0x00000000)\n\n");
    // Bytes 0x20 through 0x7f are printed as they are, DEL included. 0x1f, 0x80 and 0xff become
    // dots.
    QTest::newRow("0x7f shown, 0x80 and controls dotted") << QByteArray("\x1f\x20\x7e\x7f\x80\xff", 6)
                                                          << ("=> Sending header, 6 octets (0x00000006)\n"
                                                              "0000: 1f 20 7e 7f 80 ff "
                                                              + blanks.repeated(10) + ". ~\x7f..\n\n");
}

void TestProtocolTrace::dumpFormat()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, expected);
    QCOMPARE(dumpOf("=> Sending header", bytes), expected);
}

// 0x10010 bytes make 0x1001 full lines. Index 0x1000 is offset 0xfff0, still four digits. The last
// line, at offset 0x10000, widens to five digits, so the width is a minimum and not a cut.
void TestProtocolTrace::dumpOffsetsPastFourDigits()
{
    const QByteArray bytes(0x10010, 'a');
    const QList<QByteArray> lines = dumpOf("<= Receiving data", bytes).split('\n');
    QCOMPARE(lines.first(), QByteArray("<= Receiving data, 65552 octets (0x00010010)"));
    QCOMPARE(lines.at(1).left(6), QByteArray("0000: "));
    QCOMPARE(lines.at(0x1000).left(6), QByteArray("fff0: "));
    QCOMPARE(lines.at(0x1001), "10000: " + QByteArray("61 ").repeated(16) + QByteArray(16, 'a'));
    QCOMPARE(lines.size(), 0x1001 + 1 + 2); // the header, the lines, the empty line and the final split
}

void TestProtocolTrace::debugCallbackLabels_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("label");

    QTest::newRow("header in") << int(CURLINFO_HEADER_IN) << QByteArray("<= Receiving header");
    QTest::newRow("header out") << int(CURLINFO_HEADER_OUT) << QByteArray("=> Sending header");
    QTest::newRow("data in") << int(CURLINFO_DATA_IN) << QByteArray("<= Receiving data");
    QTest::newRow("data out") << int(CURLINFO_DATA_OUT) << QByteArray("=> Sending data");
    QTest::newRow("ssl data in") << int(CURLINFO_SSL_DATA_IN) << QByteArray("<= Receiving encrypted data");
    QTest::newRow("ssl data out") << int(CURLINFO_SSL_DATA_OUT) << QByteArray("=> Sending encrypted data");
}

// Compared against dumpOf with the expected label, so this checks only which label each info type
// gets.
void TestProtocolTrace::debugCallbackLabels()
{
    QFETCH(int, type);
    QFETCH(QByteArray, label);
    const QByteArray bytes("QUIT\r\n");
    QCOMPARE(debugOutput(curl_infotype(type), bytes), dumpOf(label.constData(), bytes));
}

void TestProtocolTrace::debugCallbackTextAndUnknownTypes()
{
    // Text info passes through unchanged, with no header and no hex.
    QCOMPARE(debugOutput(CURLINFO_TEXT, "Connected to 127.0.0.1\n"), QByteArray("Connected to 127.0.0.1\n"));
    // CURLINFO_END is not a real info type; such a type prints nothing.
    QCOMPARE(debugOutput(CURLINFO_END, "250 OK\r\n"), QByteArray());
}

void TestProtocolTrace::debugCallbackLabelsInFrench()
{
    // LanguageScope switches the translation for its lifetime, and the labels come from that
    // translation.
    const LanguageScope french(QStringLiteral("fr_FR"));
    const QByteArray bytes("QUIT\r\n");
    QCOMPARE(debugOutput(CURLINFO_HEADER_OUT, bytes), dumpOf("=> Emission en-tête", bytes));
    QCOMPARE(debugOutput(CURLINFO_HEADER_IN, bytes), dumpOf("<= Reception en-tête", bytes));
}

void TestProtocolTrace::dialogCallbackLines_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("expected");

    // Text gets "* ", received headers "< ", sent headers "> ". The bytes, CR LF included, stay as
    // they are.
    QTest::newRow("text") << int(CURLINFO_TEXT) << QByteArray("Connected\n") << QByteArray("* Connected\n");
    QTest::newRow("received") << int(CURLINFO_HEADER_IN) << QByteArray("250 OK\r\n") << QByteArray("< 250 OK\r\n");
    QTest::newRow("sent") << int(CURLINFO_HEADER_OUT) << QByteArray("QUIT\r\n") << QByteArray("> QUIT\r\n");
    // Data and encrypted data in either direction print nothing in the dialogue.
    QTest::newRow("data out") << int(CURLINFO_DATA_OUT) << QByteArray("Subject: x\r\n") << QByteArray();
    QTest::newRow("data in") << int(CURLINFO_DATA_IN) << QByteArray("x") << QByteArray();
    QTest::newRow("ssl data out") << int(CURLINFO_SSL_DATA_OUT) << QByteArray("\x16\x03") << QByteArray();
}

void TestProtocolTrace::dialogCallbackLines()
{
    QFETCH(int, type);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, expected);
    QCOMPARE(dialogOutput(curl_infotype(type), bytes), expected);
}

// Each row pairs a sent block with what the trace must show. The argument after an AUTH mechanism,
// a bare continuation line and the "*" cancel line become "****". AUTH with no argument and
// ordinary commands stay as they are. A block cut by a short write is masked even without CR LF,
// and so is its remainder.
void TestProtocolTrace::sentCredentialsMasked_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("shown");

    // The explicit length of 12 is needed because the literal holds NUL bytes; without it the
    // array would stop at the first NUL.
    const QByteArray plain = QByteArray("\0user\0s3cret", 12).toBase64();
    QTest::newRow("AUTH PLAIN initial response") << "AUTH PLAIN " + plain + "\r\n" << QByteArray("AUTH PLAIN ****\r\n");
    QTest::newRow("AUTH PLAIN without response") << QByteArray("AUTH PLAIN\r\n") << QByteArray("AUTH PLAIN\r\n");
    QTest::newRow("PLAIN continuation") << plain + "\r\n" << QByteArray("****\r\n");
    QTest::newRow("AUTH LOGIN initial user") << "AUTH LOGIN " + QByteArray("user").toBase64() + "\r\n"
                                             << QByteArray("AUTH LOGIN ****\r\n");
    QTest::newRow("LOGIN user line") << QByteArray("user").toBase64() + "\r\n" << QByteArray("****\r\n");
    QTest::newRow("LOGIN password line") << QByteArray("s3cret").toBase64() + "\r\n" << QByteArray("****\r\n");
    QTest::newRow("CRAM-MD5 response") << QByteArray("user 0123456789abcdef0123456789abcdef").toBase64() + "\r\n"
                                       << QByteArray("****\r\n");
    const QByteArray xoauth2 = QByteArray("user=a@example.com\x01"
                                          "auth=Bearer ya29.token\x01\x01")
                                   .toBase64();
    QTest::newRow("AUTH XOAUTH2 initial response") << "AUTH XOAUTH2 " + xoauth2 + "\r\n"
                                                   << QByteArray("AUTH XOAUTH2 ****\r\n");
    QTest::newRow("XOAUTH2 response") << xoauth2 + "\r\n" << QByteArray("****\r\n");
    QTest::newRow("OAUTHBEARER response") << QByteArray("n,a=a@example.com,\x01host=mx.example.com\x01port=587\x01"
                                                        "auth=Bearer ya29.token\x01\x01")
                                                 .toBase64()
            + "\r\n" << QByteArray("****\r\n");
    // The answer to a challenge that carried an error (RFC 7628 section 3.2.3).
    QTest::newRow("OAUTHBEARER error acknowledged") << QByteArray("AQ==\r\n") << QByteArray("****\r\n");
    QTest::newRow("cancelled exchange") << QByteArray("*\r\n") << QByteArray("****\r\n");
    QTest::newRow("response cut by a short write") << "AUTH PLAIN " + plain.left(5) << QByteArray("AUTH PLAIN ****");
    QTest::newRow("rest of a short write") << plain.mid(5) + "\r\n" << QByteArray("****\r\n");
    // Each line of a multi-line block is judged on its own, so EHLO survives and only the AUTH
    // argument is masked.
    QTest::newRow("two lines in one block") << "EHLO host\r\nAUTH PLAIN " + plain + "\r\n"
                                            << QByteArray("EHLO host\r\nAUTH PLAIN ****\r\n");
    QTest::newRow("AUTH CRAM-MD5") << QByteArray("AUTH CRAM-MD5\r\n") << QByteArray("AUTH CRAM-MD5\r\n");
    QTest::newRow("MAIL") << QByteArray("MAIL FROM:<a@example.com> SIZE=21\r\n")
                          << QByteArray("MAIL FROM:<a@example.com> SIZE=21\r\n");
    QTest::newRow("RCPT") << QByteArray("RCPT TO:<b@example.com>\r\n") << QByteArray("RCPT TO:<b@example.com>\r\n");
    QTest::newRow("STARTTLS") << QByteArray("STARTTLS\r\n") << QByteArray("STARTTLS\r\n");
    QTest::newRow("DATA") << QByteArray("DATA\r\n") << QByteArray("DATA\r\n");
    QTest::newRow("QUIT") << QByteArray("QUIT\r\n") << QByteArray("QUIT\r\n");
}

void TestProtocolTrace::sentCredentialsMasked()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, shown);
    // Both callbacks mask. The debug dump must equal the dump of the masked text, so its octet
    // count is that of the masked text.
    QCOMPARE(dialogOutput(CURLINFO_HEADER_OUT, sent), "> " + shown);
    QCOMPARE(debugOutput(CURLINFO_HEADER_OUT, sent), dumpOf("=> Sending header", shown));
}

void TestProtocolTrace::realSessionShowsNoCredential_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("mechanism");
    QTest::addColumn<QByteArray>("authLine");

    // Three mechanisms in each of the two verbose modes, six rows in all.
    for (const int mode : {int(DialogOnly), int(FullVerbose)}) {
        const char* name = mode == DialogOnly ? "dialogue" : "full";
        QTest::addRow("%s, PLAIN", name) << mode << int(EmailAuthMode::plain) << QByteArray("AUTH PLAIN");
        QTest::addRow("%s, LOGIN", name) << mode << int(EmailAuthMode::login) << QByteArray("AUTH LOGIN");
        QTest::addRow("%s, CRAM-MD5", name) << mode << int(EmailAuthMode::cram_md5) << QByteArray("AUTH CRAM-MD5");
    }
}

void TestProtocolTrace::realSessionShowsNoCredential()
{
    QFETCH(int, mode);
    QFETCH(int, mechanism);
    QFETCH(QByteArray, authLine);

    const QByteArray user("traceuser");
    const QByteArray password("Tr4ce-pa55word");
    SmtpTestServer::Options options;
    // The test server accepts only this user and password, so the 235 reply checked below proves
    // that real credentials went over the wire.
    options.auth = QString::fromLatin1(user + ':' + password);
    SmtpTestServer server(options);
    QVERIFY2(server.start(), qPrintable(server.error()));

    SmtpConfig config(QStringLiteral("127.0.0.1"), server.port());
    config.setAuthenticationMode(EmailAuthMode::AuthMode(mechanism));
    config.setUser(QString::fromLatin1(user));
    config.setPrefixedPassword(QStringLiteral("C") + QString::fromLatin1(password));
    config.setSender(QStringLiteral("sender@example.com"));
    config.setVerboseMode(verboseMode(mode));

    QByteArray out;
    QByteArray err;
    QString failure;
    {
        OutputCapture captureOut(stdout);
        OutputCapture captureErr(stderr);
        try {
            config.openSession();
            EmailHelper::sendSmtp(config, QByteArray("Subject: trace\r\n\r\nbody\r\n"),
                                  QStringLiteral("sender@example.com"), {QStringLiteral("to@example.com")});
            config.closeSession();
        } catch (Exception& e) {
            failure = e.detail();
        }
        err = captureErr.finish();
        out = captureOut.finish();
    }
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(server.messages().size(), 1);

    // FullVerbose traces to stdout and DialogOnly to stderr. The other stream must stay empty,
    // which also checks that nothing is traced twice.
    const QByteArray trace = mode == FullVerbose ? out : err;
    const QByteArray other = mode == FullVerbose ? err : out;
    QVERIFY2(other.isEmpty(), other.constData());
    QVERIFY2(trace.contains(authLine), trace.constData());
    // The 235 reply is SMTP's success reply to AUTH, so the exchange was traced up to its end.
    QVERIFY(trace.contains("235 "));
    // Every form the credentials could take on the wire: the raw password, the base64 of the user
    // and of the password as sent by LOGIN, and PLAIN with an empty and with a filled
    // authorization identity.
    const QList<QByteArray> secrets{password, password.toBase64(), user.toBase64(),
                                    QByteArray('\0' + user + '\0' + password).toBase64(),
                                    QByteArray(user + '\0' + user + '\0' + password).toBase64()};
    for (const QByteArray& secret : secrets)
        QVERIFY2(!trace.contains(secret), secret.constData());
    // The mask must appear, which shows the credentials were replaced and not simply left out.
    QVERIFY(trace.contains("****"));
}

QTEST_GUILESS_MAIN(TestProtocolTrace)
#include "tst_protocoltrace.moc"
