#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

// The most messages a minute over every SMTP session of the service, spread
// evenly: one turn every 60/N seconds, whichever session takes it, never a
// burst. The time of the next turn outlives the cycle that set it, so that a
// cycle started soon after another keeps the pace. Safe to use from several
// threads.
class RateLimiter
{
public:
    using Clock = std::chrono::steady_clock;

    // now: where the limiter reads the time; the steady clock by default, a
    // test's own clock otherwise.
    explicit RateLimiter(std::function<Clock::time_point()> now = &Clock::now);

    // N messages a minute; 0 lifts the limit. The next turn keeps its time.
    void setRate(int perMinute);
    bool isLimited() const;

    // Takes the next turn: how long from now until it comes (zero: now).
    // The turn stays taken whatever the caller does with it, so that the
    // pace is never exceeded.
    Clock::duration reserve();

    // Waits for the next turn and takes it: true. False, at once or while
    // waiting, when stopped() holds: the message is not to be sent. With no
    // limit, true at once.
    bool takeTurn(const std::function<bool()>& stopped);
    // Wakes the sessions waiting for a turn, so that they see a stop.
    void wake();

private:
    Clock::duration reserveLocked();

    const std::function<Clock::time_point()> m_now;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    Clock::duration m_interval = Clock::duration::zero();
    Clock::time_point m_next;
};
