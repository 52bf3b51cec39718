#include "RateLimiter.h"

#include <algorithm>

RateLimiter::RateLimiter(std::function<Clock::time_point()> now)
    : m_now(std::move(now))
{
}

void RateLimiter::setRate(int perMinute)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_interval = perMinute > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)) / perMinute
                               : Clock::duration::zero();
}

bool RateLimiter::isLimited() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_interval > Clock::duration::zero();
}

RateLimiter::Clock::duration RateLimiter::reserve()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return reserveLocked();
}

RateLimiter::Clock::duration RateLimiter::reserveLocked()
{
    if (m_interval == Clock::duration::zero())
        return Clock::duration::zero();
    // Turns are handed out in order, each one interval after the one before,
    // or now when the last one is older than that.
    const Clock::time_point now = m_now();
    const Clock::time_point turn = std::max(now, m_next);
    m_next = turn + m_interval;
    return turn - now;
}

bool RateLimiter::takeTurn(const std::function<bool()>& stopped)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_interval == Clock::duration::zero())
        return true;
    if (stopped())
        return false;
    // A turn given up to a stop stays taken: the pace is never exceeded.
    // The wait itself is on the steady clock, whatever clock tells the turn.
    const Clock::duration wait = reserveLocked();
    return !m_wake.wait_for(lock, wait, stopped);
}

void RateLimiter::wake()
{
    // Under the lock, a waiter sees the stop either before it waits or
    // through this notification.
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_wake.notify_all();
}
