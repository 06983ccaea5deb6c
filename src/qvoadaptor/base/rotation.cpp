/*
 * Decides when logs rotate. rotationLoop sleeps on a RotationClock until each next local midnight,
 * then asks periodChanged whether the calendar field of the period rotationPeriod chose differs
 * since the last successful rotation, and calls rotate when it does. SystemRotationClock supplies
 * the wall clock and a stop flag, guarded by its mutex, that ends the loop.
 */
#include "rotation.h"

#include <ctime>

namespace qvo {
namespace {

// localtime_r fills the caller's tm, so threads do not share a static buffer.
std::tm localTm(SysTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

// ISO 8601 week number (1..53).
int isoWeek(const std::tm &tm) {
    char buf[8];
    // %V gives two digits, e.g. "01", which atoi turns into 1.
    std::strftime(buf, sizeof buf, "%V", &tm);
    return std::atoi(buf);
}

}  // namespace

// For example, 0 days gives None, 90 gives Weekly and 400 gives Monthly.
RotationPeriod rotationPeriod(unsigned retDays) {
    if (retDays >= 1 && retDays <= 35) return RotationPeriod::Daily;
    if (retDays >= 36 && retDays <= 183) return RotationPeriod::Weekly;
    if (retDays >= 184 && retDays <= 1830) return RotationPeriod::Monthly;
    if (retDays >= 1831 && retDays <= 36524) return RotationPeriod::Yearly;
    return RotationPeriod::None;
}

SysTime nextMidnight(SysTime t) {
    std::tm tm = localTm(t);
    // mktime normalizes the overflowing day, so 31 January plus one becomes 1 February.
    tm.tm_mday += 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;  // the next day may be on the other side of a DST change
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

bool periodChanged(RotationPeriod p, SysTime then, SysTime now) {
    const std::tm a = localTm(then), b = localTm(now);
    switch (p) {
        case RotationPeriod::Daily: return a.tm_mday != b.tm_mday;
        case RotationPeriod::Weekly: return isoWeek(a) != isoWeek(b);
        case RotationPeriod::Monthly: return a.tm_mon != b.tm_mon;
        case RotationPeriod::Yearly: return a.tm_year != b.tm_year;
        case RotationPeriod::None: return false;
    }
    return false;
}

bool SystemRotationClock::sleepUntil(SysTime t) {
    std::unique_lock lock(mu_);
    // wait_until can wake early; the wall clock decides.
    while (!stopped_ && std::chrono::system_clock::now() < t) cv_.wait_until(lock, t);
    // False means stop() was called, either before or during the wait.
    return !stopped_;
}

void SystemRotationClock::stop() {
    {
        std::lock_guard lock(mu_);
        // Set under the lock, so a sleeper between its check and its wait cannot miss the notify.
        stopped_ = true;
    }
    cv_.notify_all();
}

void rotationLoop(RotationPeriod p, RotationClock &clock, const std::function<bool()> &rotate) {
    SysTime then = clock.now();
    for (;;) {
        // The target is recomputed from the current time on each pass.
        if (!clock.sleepUntil(nextMidnight(clock.now()))) return;
        SysTime now = clock.now();
        // then moves only when rotate succeeds, so a failed rotation is tried again at later
        // midnights.
        if (periodChanged(p, then, now) && rotate()) then = now;
    }
}

}  // namespace qvo
