// The failure policy as a table: each row a reply (or its absence), where it
// came, the message's lifetime and the cycle's run of refusals; the verdict
// for the file and for the cycle. No server, no clock, no file.

#include "LanguageScope.h"

#include <FailurePolicy.h>
#include <RetryOrder.h>
#include <SmtpFailure.h>

#include <QTest>

#include <optional>

using namespace FailurePolicy;

// Registering the policy's enums with the meta-type system lets them serve as QTest data columns
// and be fetched and compared by QFETCH and QTEST.
Q_DECLARE_METATYPE(FailurePolicy::File)
Q_DECLARE_METATYPE(FailurePolicy::Cycle)
Q_DECLARE_METATYPE(FailurePolicy::Reason)
Q_DECLARE_METATYPE(FailurePolicy::Mark)

namespace {

// The time of every row, in seconds since the epoch, and the lifetime of
// the rows that have one.
constexpr qint64 Now = 1'800'000'000;
// Rows that pass no lifetime get 2 hours, so a mark reaches its end at Now - 7200 seconds.
constexpr int Hours = 2;

// What the server said, as the session reports it; an empty failure: the
// message was accepted.
struct Happened {
    // An empty optional stands for an accepted message, and verdicts() hands judge a null pointer
    // for it.
    std::optional<SmtpFailure> failure;
};

// A default-built Happened leaves the optional empty, which is the accepted case.
Happened accepted()
{
    return {};
}

// A reply ("451 4.7.1 Try later") at a step; scope Message for the steps of
// the transaction unless the code ends the session (421, 530), Session
// otherwise, as the session decides.
Happened reply(const QString& line, SmtpFailure::Phase phase)
{
    // The code is the first three characters and the text everything after the space, so "451
    // 4.7.1 Try later" gives 451 and "4.7.1 Try later"; a line that does not start with digits
    // gives code 0.
    const int code = line.left(3).toInt();
    const QString text = line.mid(4);
    const bool transaction = phase == SmtpFailure::Mail || phase == SmtpFailure::Rcpt || phase == SmtpFailure::Data
        || phase == SmtpFailure::AfterData;
    // For example, 451 at Rcpt becomes Message, while 421 after the data, 530 at Mail and any
    // reply at Tls or Login become Session.
    const SmtpFailure::Scope scope =
        transaction && code != 421 && code != 530 ? SmtpFailure::Message : SmtpFailure::Session;
    // The whole line fills both the first and the fifth argument, and the table's stop reasons for
    // these rows equal that line.
    return {SmtpFailure(line, scope, code, text, line, false, phase)};
}

// A failure of the session without a reply: no connection, no reply, a drop.
Happened noReply(const QString& account, SmtpFailure::Phase phase)
{
    // Code 0 and an empty text mark the absence of a reply; the given text fills the same two
    // places a reply line takes, and the rows expect it back as the stop reason.
    return {SmtpFailure(account, SmtpFailure::Session, 0, QString(), account, false, phase)};
}

// The rows use firstFailure 0 for "no mark yet" and -1 for a file system that cannot keep a mark;
// hours 0 means no lifetime is configured; failedDir false leaves nowhere to move a file.
Lifetime lifetime(qint64 firstFailure, int hours = Hours, bool failedDir = true)
{
    Lifetime life;
    life.firstFailure = firstFailure;
    life.now = Now;
    life.maxRetryHours = hours;
    life.failedDir = failedDir;
    return life;
}

} // namespace

// Happened and Lifetime are declared here, after the anonymous namespace, so the columns of
// verdicts_data can carry them.
Q_DECLARE_METATYPE(Happened)
Q_DECLARE_METATYPE(FailurePolicy::Lifetime)

class TestFailurePolicy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void verdicts_data();
    void verdicts();
    void aRunOfRefusalsStopsTheCycle();
    void refusedForNowGoLast_data();
    void refusedForNowGoLast();

private:
    // The scope is held in an optional so it can be created in initTestCase and then last as long
    // as the test object, across every test function.
    std::optional<LanguageScope> m_language;
};

// QTest runs this once, before any test function, so the bundle text for a run of refusals is in
// place for the rows that expect it.
void TestFailurePolicy::initTestCase()
{
    // The reason of a run of refusals is a text of the bundle.
    m_language.emplace(QStringLiteral("en_US"));
}

// Each row below must stream its values in exactly this column order and with these types, or
// QTest rejects the row.
void TestFailurePolicy::verdicts_data()
{
    QTest::addColumn<Happened>("happened");
    QTest::addColumn<Lifetime>("life");
    QTest::addColumn<int>("rowBefore"); // refusals for now in a row before this one
    QTest::addColumn<File>("file");
    QTest::addColumn<Cycle>("cycle");
    QTest::addColumn<Reason>("reason");
    QTest::addColumn<Mark>("mark");
    QTest::addColumn<bool>("refusedForNow");
    QTest::addColumn<bool>("expired");
    QTest::addColumn<int>("rowAfter");
    QTest::addColumn<QString>("stopReason"); // empty: the cycle goes on

    // Both start with no mark (firstFailure 0), but noLifetime also has 0 hours; the table expects
    // Mark::Start for a refusal under fresh and Mark::Leave under noLifetime.
    const Lifetime noLifetime = lifetime(0, 0);
    const Lifetime fresh = lifetime(0);
    using P = SmtpFailure;

    // A run of 2 before an acceptance drops to 0, and the mark is cleared because the file leaves
    // as sent.
    QTest::newRow("accepted: the run ends, the mark goes")
        << accepted() << lifetime(Now - 60) << 2 << File::Sent << Cycle::GoOn << Reason::None << Mark::Clear << false
        << false << 0 << QString();

    // The session failed: the message is not in question.
    QTest::newRow("no connection") << noReply(QStringLiteral("Failed to connect"), P::Connect) << fresh << 1
                                   << File::Keep << Cycle::SessionFailed << Reason::Session << Mark::Leave << false
                                   << false << 1 << "Failed to connect";
    // With a run of 0 the count stays 0, and in the row above a run of 1 stays 1: a session
    // failure neither adds to a run nor ends it.
    QTest::newRow("dropped in the data") << noReply(QStringLiteral("Connection reset"), P::Data) << fresh << 0
                                         << File::Keep << Cycle::SessionFailed << Reason::Session << Mark::Leave
                                         << false << false << 0 << "Connection reset";
    // The mark is 10 hours old against a 2-hour lifetime, yet a failure without a reply neither
    // expires the file nor touches its mark.
    QTest::newRow("no reply after the data, past its lifetime: untouched")
        << noReply(QStringLiteral("No reply"), P::AfterData) << lifetime(Now - 10 * 3600) << 0 << File::Keep
        << Cycle::SessionFailed << Reason::Session << Mark::Leave << false << false << 0 << "No reply";
    // Tls is not a transaction step, so reply() gives even a 4xx here the Session scope, and the
    // row expects a session failure rather than a deferral.
    QTest::newRow("454 4.7.0 to STARTTLS: TLS failed for now")
        << reply(QStringLiteral("454 4.7.0 TLS not available"), P::Tls) << fresh << 0 << File::Keep
        << Cycle::SessionFailed << Reason::Session << Mark::Leave << false << false << 0
        << "454 4.7.0 TLS not available";
    // The same 454 4.7.0 at Login counts as a session failure, while the row with "Too many login
    // attempts" text further down is throttled.
    QTest::newRow("454 4.7.0 to AUTH: the login failed for now")
        << reply(QStringLiteral("454 4.7.0 Temporary authentication failure"), P::Login) << fresh << 0 << File::Keep
        << Cycle::SessionFailed << Reason::Session << Mark::Leave << false << false << 0
        << "454 4.7.0 Temporary authentication failure";
    QTest::newRow("535 to AUTH") << reply(QStringLiteral("535 5.7.8 Authentication failed"), P::Login) << fresh << 0
                                 << File::Keep << Cycle::SessionFailed << Reason::Session << Mark::Leave << false
                                 << false << 0 << "535 5.7.8 Authentication failed";
    // reply() gives 530 the Session scope even at MAIL, so the message is not deferred and the run
    // stays at 0.
    QTest::newRow("530 to MAIL") << reply(QStringLiteral("530 5.7.0 Authentication required"), P::Mail) << fresh << 0
                                 << File::Keep << Cycle::SessionFailed << Reason::Session << Mark::Leave << false
                                 << false << 0 << "530 5.7.0 Authentication required";

    // The relay limits the pace.
    QTest::newRow("421 at the greeting") << reply(QStringLiteral("421 4.3.2 Service shutting down"), P::Connect)
                                         << fresh << 0 << File::Keep << Cycle::Throttled << Reason::Session
                                         << Mark::Leave << false << false << 0 << "421 4.3.2 Service shutting down";
    // Even after the data, a 421 stays a session event: throttled with Reason::Session, no refusal
    // counted and the mark left alone.
    QTest::newRow("421 after the data") << reply(QStringLiteral("421 4.4.2 Timeout exceeded"), P::AfterData) << fresh
                                        << 0 << File::Keep << Cycle::Throttled << Reason::Session << Mark::Leave
                                        << false << false << 0 << "421 4.4.2 Timeout exceeded";
    QTest::newRow("450 4.7.1 at the greeting")
        << reply(QStringLiteral("450 4.7.1 Client host blocked for now"), P::Connect) << fresh << 0 << File::Keep
        << Cycle::Throttled << Reason::Session << Mark::Leave << false << false << 0
        << "450 4.7.1 Client host blocked for now";
    QTest::newRow("454 to AUTH, too many attempts")
        << reply(QStringLiteral("454 4.7.0 Too many login attempts"), P::Login) << fresh << 0 << File::Keep
        << Cycle::Throttled << Reason::Session << Mark::Leave << false << false << 0
        << "454 4.7.0 Too many login attempts";
    // Unlike the greeting rows, a refusal at RCPT is the message's own: it is deferred, the run
    // goes from 0 to 1 and a mark starts, and the cycle is still throttled.
    QTest::newRow("450 4.7.1 to RCPT") << reply(QStringLiteral("450 4.7.1 Greylisted, try later"), P::Rcpt) << fresh
                                       << 0 << File::Keep << Cycle::Throttled << Reason::Deferred << Mark::Start << true
                                       << false << 1 << "450 4.7.1 Greylisted, try later";
    QTest::newRow("451 4.3.2 to MAIL") << reply(QStringLiteral("451 4.3.2 Not accepting messages"), P::Mail) << fresh
                                       << 0 << File::Keep << Cycle::Throttled << Reason::Deferred << Mark::Start << true
                                       << false << 1 << "451 4.3.2 Not accepting messages";
    // Under noLifetime no mark is started, though the refusal still counts in the run.
    QTest::newRow("451 4.7.0 to DATA") << reply(QStringLiteral("451 4.7.0 Hold on"), P::Data) << noLifetime << 0
                                       << File::Keep << Cycle::Throttled << Reason::Deferred << Mark::Leave << true
                                       << false << 1 << "451 4.7.0 Hold on";
    QTest::newRow("a rate in the text, at RCPT")
        << reply(QStringLiteral("450 4.2.1 The user is receiving mail at a rate that prevents delivery"), P::Rcpt)
        << fresh << 0 << File::Keep << Cycle::Throttled << Reason::Deferred << Mark::Start << true << false << 1
        << "450 4.2.1 The user is receiving mail at a rate that prevents delivery";
    // Here the code is 432 and the text speaks of a limit, and the row expects the cycle to be
    // throttled.
    QTest::newRow("a limit in the text, after the data")
        << reply(QStringLiteral("432 4.3.2 STOREDRV.ClientSubmit; sender thread limit exceeded"), P::AfterData) << fresh
        << 0 << File::Keep << Cycle::Throttled << Reason::Deferred << Mark::Start << true << false << 1
        << "432 4.3.2 STOREDRV.ClientSubmit; sender thread limit exceeded";
    QTest::newRow("too many, after the data")
        << reply(QStringLiteral("451 Too many messages, slow down"), P::AfterData) << fresh << 0 << File::Keep
        << Cycle::Throttled << Reason::Deferred << Mark::Start << true << false << 1
        << "451 Too many messages, slow down";

    // After the data, a code speaks of this message alone.
    QTest::newRow("451 4.7.1 after the data: a content filter's")
        << reply(QStringLiteral("451 4.7.1 Content scan deferred"), P::AfterData) << fresh << 0 << File::Keep
        << Cycle::GoOn << Reason::Deferred << Mark::Start << true << false << 1 << QString();
    // The same 451 4.3.2 that throttles at MAIL only defers the message after the data: the run
    // goes from 1 to 2 and the cycle goes on.
    QTest::newRow("451 4.3.2 after the data")
        << reply(QStringLiteral("451 4.3.2 Queue full"), P::AfterData) << fresh << 1 << File::Keep << Cycle::GoOn
        << Reason::Deferred << Mark::Start << true << false << 2 << QString();
    // A 451 4.3.0 at MAIL lets the cycle go on, while the 451 4.3.2 at MAIL above throttles it.
    QTest::newRow("451 to MAIL, first of a run")
        << reply(QStringLiteral("451 4.3.0 Try again later"), P::Mail) << noLifetime << 0 << File::Keep << Cycle::GoOn
        << Reason::Deferred << Mark::Leave << true << false << 1 << QString();
    // A run of 2 plus this refusal makes 3, which stops the cycle; the stop reason gives the count
    // and the last line, worded by the bundle set in initTestCase.
    QTest::newRow("451 after the data, third in a row")
        << reply(QStringLiteral("451 4.7.1 Content scan deferred"), P::AfterData) << fresh << 2 << File::Keep
        << Cycle::Throttled << Reason::Deferred << Mark::Start << true << false << 3
        << "3 temporary refusals in a row, the last: 451 4.7.1 Content scan deferred";

    // Refused for good.
    QTest::newRow("550 to RCPT, failedDir set: moved, the run ends")
        << reply(QStringLiteral("550 5.1.1 No such user"), P::Rcpt) << lifetime(Now - 60) << 2 << File::Move
        << Cycle::GoOn << Reason::Refused << Mark::Clear << false << false << 0 << QString();
    // Without failedDir the refused file stays with its mark, and the run of 1 still drops to 0.
    QTest::newRow("554 after the data, no failedDir: kept")
        << reply(QStringLiteral("554 5.7.1 Spam detected"), P::AfterData) << lifetime(0, Hours, false) << 1
        << File::Keep << Cycle::GoOn << Reason::Refused << Mark::Leave << false << false << 0 << QString();
    // A 5xx speaking of too many is still moved like any other refusal for good, whereas 4xx rows
    // with such words throttle the cycle.
    QTest::newRow("550 that speaks of too many: still this message's")
        << reply(QStringLiteral("550 5.5.3 Too many recipients"), P::Rcpt) << fresh << 0 << File::Move << Cycle::GoOn
        << Reason::Refused << Mark::Clear << false << false << 0 << QString();
    // refusedForGood builds a failure for the envelope without any server reply, and the row
    // expects it judged like a 550.
    QTest::newRow("an envelope the server cannot take")
        << Happened{SmtpFailure::refusedForGood(QStringLiteral("not ASCII"), QStringLiteral("not ASCII"))} << fresh << 0
        << File::Move << Cycle::GoOn << Reason::Refused << Mark::Clear << false << false << 0 << QString();

    // The lifetime of a message refused for now (2 hours here).
    const Happened later = reply(QStringLiteral("451 4.3.0 Try again later"), P::AfterData);
    // With no mark yet and a 2-hour lifetime, the first refusal for now starts one.
    QTest::newRow("lifetime: no mark yet, one starts")
        << later << fresh << 0 << File::Keep << Cycle::GoOn << Reason::Deferred << Mark::Start << true << false << 1
        << QString();
    QTest::newRow("lifetime: within it") << later << lifetime(Now - 3600) << 0 << File::Keep << Cycle::GoOn
                                         << Reason::Deferred << Mark::Leave << true << false << 1 << QString();
    // The mark is 7199 seconds old against a 7200-second lifetime, so the file is still kept.
    QTest::newRow("lifetime: a second short of its end")
        << later << lifetime(Now - Hours * 3600 + 1) << 0 << File::Keep << Cycle::GoOn << Reason::Deferred
        << Mark::Leave << true << false << 1 << QString();
    // At exactly 7200 seconds the lifetime has ended, so the end is inclusive: the file expires
    // into failedDir, the mark is cleared, and refusedForNow is false even though the run still
    // counts 1.
    QTest::newRow("lifetime: at its end, moved")
        << later << lifetime(Now - Hours * 3600) << 0 << File::Expire << Cycle::GoOn << Reason::Refused << Mark::Clear
        << false << false << 1 << QString();
    // Past its end but with no failedDir, the file stays with its mark; the verdict reads as
    // refused while still reporting both refusedForNow and expired.
    QTest::newRow("lifetime: past it, no failedDir: kept, said expired")
        << later << lifetime(Now - 10 * 3600, Hours, false) << 0 << File::Keep << Cycle::GoOn << Reason::Refused
        << Mark::Leave << true << true << 1 << QString();
    // A first failure an hour ahead of Now cannot be right, so the mark is replaced rather than
    // left.
    QTest::newRow("lifetime: a mark in the future is replaced")
        << later << lifetime(Now + 3600) << 0 << File::Keep << Cycle::GoOn << Reason::Deferred << Mark::Replace << true
        << false << 1 << QString();
    QTest::newRow("lifetime: a mark far in the future is replaced")
        << later << lifetime(Now + 100 * 24 * 3600) << 0 << File::Keep << Cycle::GoOn << Reason::Deferred
        << Mark::Replace << true << false << 1 << QString();
    // A firstFailure of -1 leaves the mark alone and the file kept.
    QTest::newRow("lifetime: the file system cannot keep it")
        << later << lifetime(-1) << 0 << File::Keep << Cycle::GoOn << Reason::Deferred << Mark::Leave << true << false
        << 1 << QString();
    // With 0 hours, a mark 10 hours old neither expires the file nor is touched.
    QTest::newRow("lifetime: none configured, an old mark left alone")
        << later << lifetime(Now - 10 * 3600, 0) << 0 << File::Keep << Cycle::GoOn << Reason::Deferred << Mark::Leave
        << true << false << 1 << QString();
}

void TestFailurePolicy::verdicts()
{
    QFETCH(Happened, happened);
    QFETCH(Lifetime, life);
    QFETCH(int, rowBefore);

    // The optional becomes the pointer judge takes, null for an accepted message; the pointer
    // stays valid because happened outlives the call.
    const Verdict verdict = judge(happened.failure ? &*happened.failure : nullptr, life, rowBefore);
    QTEST(verdict.file, "file");
    QTEST(verdict.cycle, "cycle");
    QTEST(verdict.reason, "reason");
    QTEST(verdict.mark, "mark");
    QTEST(verdict.refusedForNow, "refusedForNow");
    QTEST(verdict.expired, "expired");
    QTEST(verdict.refusalsInARow, "rowAfter");
    QTEST(verdict.stopReason, "stopReason");
    // A file that leaves the source directory never keeps a mark; a cycle
    // that goes on says no reason.
    if (verdict.file == File::Move || verdict.file == File::Expire || verdict.file == File::Sent)
        QCOMPARE(verdict.mark, Mark::Clear);
    // A cycle that goes on must carry an empty stop reason, and a stopped one a non-empty reason.
    QCOMPARE(verdict.cycle == Cycle::GoOn, verdict.stopReason.isEmpty());
}

// Refusals for now in a row, whatever their step: the third stops the cycle,
// a message accepted or refused for good between them starts the count
// again, and a failure of the session neither adds to it nor ends it.
void TestFailurePolicy::aRunOfRefusalsStopsTheCycle()
{
    // The scope is given directly rather than through reply(); at RCPT both failures are the
    // message's own.
    const SmtpFailure later(QStringLiteral("451"), SmtpFailure::Message, 451, QStringLiteral("4.3.0 Try again"),
                            QStringLiteral("451 4.3.0 Try again"), false, SmtpFailure::Rcpt);
    const SmtpFailure forGood(QStringLiteral("550"), SmtpFailure::Message, 550, QStringLiteral("5.1.1 No such user"),
                              QStringLiteral("550 5.1.1 No such user"), false, SmtpFailure::Rcpt);
    const SmtpFailure* const sent = nullptr;
    // The run goes 1, 0 after the acceptance, 1, 2, 0 after the refusal for good, then 1, 2, 3,
    // and only the third in that last run stops the cycle.
    const QList<const SmtpFailure*> outcomes{&later, sent, &later, &later, &forGood, &later, &later, &later};
    const QList<Cycle> expected{Cycle::GoOn, Cycle::GoOn, Cycle::GoOn, Cycle::GoOn,
                                Cycle::GoOn, Cycle::GoOn, Cycle::GoOn, Cycle::Throttled};
    int row = 0;
    QList<Cycle> cycles;
    for (const SmtpFailure* outcome : outcomes) {
        // A lifetime of 0 hours keeps marks and expiry out of the count under test.
        const Verdict verdict = judge(outcome, lifetime(0, 0), row);
        // Each verdict's run is fed into the next call, just as a cycle carries it from one
        // message to the next.
        row = verdict.refusalsInARow;
        cycles.append(verdict.cycle);
    }
    QCOMPARE(cycles, expected);
    QCOMPARE(row, 3);
}

void TestFailurePolicy::refusedForNowGoLast_data()
{
    // Each cycle: what is listed (letters, in name order), then what became
    // of the files tried ("a-": refused for now, "a+": anything else), in the
    // order their outcomes came; the order each cycle takes.
    QTest::addColumn<QStringList>("listings");
    QTest::addColumn<QStringList>("outcomes");
    QTest::addColumn<QStringList>("orders");

    QTest::newRow("nothing refused: name order")
        << QStringList{"abc", "abc"} << QStringList{"a+ b+ c+", ""} << QStringList{"abc", "abc"};
    // Cycle 1 refuses a for now, so cycle 2 tries b, c, d and e before it.
    QTest::newRow("the first refused goes last")
        << QStringList{"abcde", "abcde"} << QStringList{"a- b+ c+ d+ e+", ""} << QStringList{"abcde", "bcdea"};
    // The cycle stopped after a, b and c: d and e were not tried.
    QTest::newRow("a run that stopped the cycle: the untried first")
        << QStringList{"abcde", "abcde"} << QStringList{"a- b- c-", ""} << QStringList{"abcde", "deabc"};
    // In cycle 2 a is accepted, so in cycle 3 it goes back to its place in name order.
    QTest::newRow("sent at last, it takes its place again")
        << QStringList{"abc", "abc", "abc"} << QStringList{"a- b+ c+", "b+ c+ a+", ""}
        << QStringList{"abc", "bca", "abc"};
    // In cycle 2, d and then a are refused, so in cycle 3 both go last in the order their refusals
    // came: d before a.
    QTest::newRow("refused again, behind those refused since")
        << QStringList{"abcd", "abcd", "abcd"} << QStringList{"a- b+", "c+ d- a-", ""}
        << QStringList{"abcd", "bcda", "bcda"};
    // a goes untried in cycle 2 and stays at the back; b, refused in cycle 2, goes behind it,
    // giving c, a, b.
    QTest::newRow("not tried, it keeps its place at the back")
        << QStringList{"abc", "abc", "abc"} << QStringList{"a- b+ c+", "b-", ""} << QStringList{"abc", "bca", "cab"};
    // a is missing from cycle 2's listing, so by cycle 3 it has been dropped from the history and
    // takes its place in name order again.
    QTest::newRow("gone from the listing, it is forgotten")
        << QStringList{"abc", "bc", "abc"} << QStringList{"a-", "", ""} << QStringList{"abc", "bc", "abc"};
    // a and d, never seen before, keep name order among the others, ahead of b, the refused one.
    QTest::newRow("new files go before the refused ones")
        << QStringList{"bc", "abcd"} << QStringList{"b- c+", ""} << QStringList{"bc", "acdb"};
}

void TestFailurePolicy::refusedForNowGoLast()
{
    QFETCH(QStringList, listings);
    QFETCH(QStringList, outcomes);
    QFETCH(QStringList, orders);

    // Each letter becomes a path such as "/spool/a.eml", so a listing and its expected order
    // compare as lists of paths.
    const auto paths = [](const QString& letters) {
        QList<QByteArray> list;
        for (const QChar letter : letters)
            list.append(QByteArray("/spool/") + letter.toLatin1() + ".eml");
        return list;
    };
    RetryOrder order;
    for (int cycle = 0; cycle < listings.size(); ++cycle) {
        // The order is checked before the cycle's outcomes are learnt, so the first cycle always
        // starts from an empty history.
        QCOMPARE(order.apply(paths(listings.at(cycle))), paths(orders.at(cycle)));
        QList<QPair<QByteArray, bool>> tried;
        // Each token such as "a-" names the file by its first letter; a trailing minus marks it
        // refused for now, anything else false.
        for (const QString& outcome : outcomes.at(cycle).split(QLatin1Char(' '), Qt::SkipEmptyParts))
            tried.append({paths(outcome.left(1)).first(), outcome.endsWith(QLatin1Char('-'))});
        // The outcomes are learnt in the order they came, which decides the order among the files
        // refused in the same cycle.
        order.learn(tried);
    }
}

// The main function builds a QCoreApplication without a GUI and runs every private slot as a test.
QTEST_GUILESS_MAIN(TestFailurePolicy)
#include "tst_failurepolicy.moc"
