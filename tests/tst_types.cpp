/*
 * Checks the email types' Qt metadata and two value types. Enumerator names are looked up through
 * QMetaEnum for known values and for out-of-range ones, and the meta type names are checked in
 * their fully qualified form. RecipientsMap is filled in a shuffled order and must list its keys
 * by role. Exception copies must keep their message and share, not duplicate, their parent.
 */
#include <EmailAuthMode.h>
#include <EmailRecipient.h>
#include <EmailTransport.h>
#include <Exception.h>
#include <RecipientsMap.h>

#include <QMetaEnum>
#include <QTest>

class TestTypes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void enumeratorNames_data();
    void enumeratorNames();
    void metaTypeNames();
    void mapIteratesInRoleOrder();
    void exceptionKeepsMessageAndParent();
};

void TestTypes::enumeratorNames_data()
{
    // Each row carries the QMetaEnum to ask, a raw integer and the expected key, so one test body
    // covers all three enums.
    QTest::addColumn<QMetaEnum>("metaEnum");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");

    const QMetaEnum recipient = QMetaEnum::fromType<EmailRecipient::Recipient>();
    const QMetaEnum transport = QMetaEnum::fromType<EmailTransport::Transport>();
    const QMetaEnum auth = QMetaEnum::fromType<EmailAuthMode::AuthMode>();
    QTest::newRow("cram_md5") << auth << int(EmailAuthMode::cram_md5) << "cram_md5";
    QTest::newRow("gss_api") << auth << int(EmailAuthMode::gss_api) << "gss_api";
    QTest::newRow("none") << auth << int(EmailAuthMode::none) << "none";
    QTest::newRow("start_tls") << transport << int(EmailTransport::start_tls) << "start_tls";
    QTest::newRow("submission") << transport << int(EmailTransport::submission) << "submission";
    QTest::newRow("replyto") << recipient << int(EmailRecipient::replyto) << "replyto";
    QTest::newRow("bcc") << recipient << int(EmailRecipient::bcc) << "bcc";
    // valueToKey gives a null pointer for a value with no enumerator, and QString::fromLatin1
    // turns that into an empty string, hence the "" rows.
    QTest::newRow("recipient out of range") << recipient << 7 << "";
    QTest::newRow("transport out of range") << transport << 3 << "";
    QTest::newRow("mode out of range") << auth << -1 << "";
}

void TestTypes::enumeratorNames()
{
    QFETCH(QMetaEnum, metaEnum);
    QFETCH(int, value);
    QFETCH(QString, name);
    QCOMPARE(QString::fromLatin1(metaEnum.valueToKey(value)), name);
}

void TestTypes::metaTypeNames()
{
    // The registered names include the enclosing class, as in "EmailRecipient::Recipient".
    QCOMPARE(QMetaType::fromType<EmailRecipient::Recipient>().name(), "EmailRecipient::Recipient");
    QCOMPARE(QMetaType::fromType<EmailTransport::Transport>().name(), "EmailTransport::Transport");
    QCOMPARE(QMetaType::fromType<EmailAuthMode::AuthMode>().name(), "EmailAuthMode::AuthMode");
    // QMetaEnum, unlike QMetaType, gives only the bare enum name without its scope.
    QCOMPARE(QString::fromLatin1(QMetaEnum::fromType<EmailRecipient::Recipient>().name()), QStringLiteral("Recipient"));
}

void TestTypes::mapIteratesInRoleOrder()
{
    QList<FullEmailAddress*> bccList, fromList, toList;
    RecipientsMap map;
    map.insert(EmailRecipient::bcc, &bccList);
    map.insert(EmailRecipient::from, &fromList);
    map.insert(EmailRecipient::to, &toList);
    const QList<EmailRecipient::Recipient> expected{EmailRecipient::from, EmailRecipient::to, EmailRecipient::bcc};
    // Inserted as bcc, from, to, yet the keys must come back as from, to, bcc: iteration follows
    // the role, not the insertion order.
    QCOMPARE(map.keys(), expected);
    // A role never inserted gives a null pointer rather than an empty list.
    QVERIFY(map.value(EmailRecipient::cc) == nullptr);
}

void TestTypes::exceptionKeepsMessageAndParent()
{
    // The empty braces pass an empty parent; the arrow in the text must survive as written.
    const Exception plain(QStringLiteral("prefix -> text"), {});
    QCOMPARE(plain.detail(), QStringLiteral("prefix -> text"));
    QVERIFY(!plain.parent());

    auto cause = std::make_shared<Exception>(QStringLiteral("cause"));
    const Exception withParent(QStringLiteral("effect"), cause);
    const Exception copy(withParent);
    QCOMPARE(copy.detail(), QStringLiteral("effect"));
    QCOMPARE(copy.parent().get(), cause.get()); // shared, not cloned
    // Three owners of the cause: the local pointer, withParent and its copy.
    QCOMPARE(cause.use_count(), 3);
}

QTEST_GUILESS_MAIN(TestTypes)
#include "tst_types.moc"
