// The rate limiter on a clock of the test's own: the turns it hands out, in
// time, with no wait on the machine's clock except where a stop must end a
// wait.

#include <RateLimiter.h>

#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

namespace {

// A clock that moves only when the test moves it.
class TestClock
{
public:
    Clock::time_point now() const { return Clock::time_point(m_elapsed.load()); }
    void advance(Clock::duration by) { m_elapsed.store(m_elapsed.load() + by); }
    std::function<Clock::time_point()> function()
    {
        return [this] { return now(); };
    }

private:
    // Far from the clock's epoch, as a steady clock is.
    std::atomic<Clock::duration> m_elapsed{std::chrono::hours(1000)};
};

qint64 ms(Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

} // namespace

class TestRateLimiter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void turns_data();
    void turns();
    void thePaceHoldsAcrossCycles();
    void concurrentTurnsNeverShareASlot();
    void aStopEndsTheWait();
};

void TestRateLimiter::turns_data()
{
    QTest::addColumn<int>("perMinute");
    QTest::addColumn<QList<int>>("advanceMs"); // the clock moves by each before the turn is taken
    QTest::addColumn<QList<qint64>>("waitMs"); // how long each turn is from then

    QTest::newRow("no limit: every turn now") << 0 << QList<int>{0, 0, 0} << QList<qint64>{0, 0, 0};
    QTest::newRow("120 a minute, all at once: half a second apart")
        << 120 << QList<int>{0, 0, 0, 0} << QList<qint64>{0, 500, 1000, 1500};
    QTest::newRow("one a minute") << 1 << QList<int>{0, 0} << QList<qint64>{0, 60000};
    QTest::newRow("60000 a minute") << 60000 << QList<int>{0, 0, 0} << QList<qint64>{0, 1, 2};
    QTest::newRow("taken as they come: no wait") << 120 << QList<int>{0, 500, 700, 500} << QList<qint64>{0, 0, 0, 0};
    QTest::newRow("part of the interval gone") << 120 << QList<int>{0, 200} << QList<qint64>{0, 300};
    // An idle spell saves no turns for a burst.
    QTest::newRow("after an idle spell, the pace again")
        << 120 << QList<int>{0, 10000, 0, 0} << QList<qint64>{0, 0, 500, 1000};
}

void TestRateLimiter::turns()
{
    QFETCH(int, perMinute);
    QFETCH(QList<int>, advanceMs);
    QFETCH(QList<qint64>, waitMs);

    TestClock clock;
    RateLimiter limiter(clock.function());
    limiter.setRate(perMinute);
    QCOMPARE(limiter.isLimited(), perMinute > 0);
    QList<qint64> waits;
    for (const int advance : advanceMs) {
        clock.advance(std::chrono::milliseconds(advance));
        waits.append(ms(limiter.reserve()));
    }
    QCOMPARE(waits, waitMs);
}

// Each cycle sets the rate again: the turn the last one left keeps its time,
// a new rate spaces the turns after it, and lifting the limit frees them.
void TestRateLimiter::thePaceHoldsAcrossCycles()
{
    TestClock clock;
    RateLimiter limiter(clock.function());
    limiter.setRate(60);
    QCOMPARE(ms(limiter.reserve()), 0);
    QCOMPARE(ms(limiter.reserve()), 1000);
    // The next cycle, a moment later, with the same rate.
    clock.advance(300ms);
    limiter.setRate(60);
    QCOMPARE(ms(limiter.reserve()), 1700);
    // A reload doubles the rate: the turn already set stands.
    limiter.setRate(120);
    QCOMPARE(ms(limiter.reserve()), 2700);
    QCOMPARE(ms(limiter.reserve()), 3200);
    limiter.setRate(0);
    QVERIFY(!limiter.isLimited());
    QCOMPARE(ms(limiter.reserve()), 0);
}

// Sessions on threads of their own take turns at once: each gets a slot of
// its own, and together they fill the slots one interval apart.
void TestRateLimiter::concurrentTurnsNeverShareASlot()
{
    TestClock clock;
    RateLimiter limiter(clock.function());
    limiter.setRate(600);
    constexpr int Threads = 8;
    constexpr int Turns = 50;
    std::vector<std::vector<qint64>> waits(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&limiter, &waits, t] {
            for (int i = 0; i < Turns; ++i)
                waits[size_t(t)].push_back(ms(limiter.reserve()));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::vector<qint64> all;
    for (const std::vector<qint64>& some : waits)
        all.insert(all.end(), some.begin(), some.end());
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size(); ++i)
        QCOMPARE(all[i], qint64(i) * 100);
}

// A session waiting for a turn a minute away gives it up when a stop comes:
// at once when the stop came first, else when it is woken.
void TestRateLimiter::aStopEndsTheWait()
{
    TestClock clock;
    RateLimiter limiter(clock.function());
    limiter.setRate(1);
    QVERIFY(limiter.takeTurn([] { return false; }));
    QVERIFY(!limiter.takeTurn([] { return true; }));

    std::atomic<bool> stopped{false};
    std::atomic<bool> waiting{false};
    std::atomic<int> result{-1};
    std::thread session([&] {
        waiting.store(true);
        result.store(limiter.takeTurn([&stopped] { return stopped.load(); }) ? 1 : 0);
    });
    QTRY_VERIFY_WITH_TIMEOUT(waiting.load(), 10000);
    stopped.store(true);
    limiter.wake();
    session.join();
    QCOMPARE(result.load(), 0);
}

QTEST_GUILESS_MAIN(TestRateLimiter)
#include "tst_ratelimiter.moc"
