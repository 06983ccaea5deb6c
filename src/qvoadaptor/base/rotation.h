// Date-based log rotation: a new log file at the first local midnight of each new day,
// ISO week, month or year, the period following how long logs are kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qvo {

enum class RotationPeriod { None, Daily, Weekly, Monthly, Yearly };

// 1..35 days daily, 36..183 weekly, 184..1830 monthly, 1831..36524 yearly, else none.
RotationPeriod rotationPeriod(unsigned retDays);

using SysTime = std::chrono::system_clock::time_point;

// 00:00 local time of the day after the one that holds t.
SysTime nextMidnight(SysTime t);

// Whether the period's calendar field (day of month, ISO week number, month, year; local
// time) differs between then and now.
bool periodChanged(RotationPeriod p, SysTime then, SysTime now);

class RotationClock {
public:
    virtual ~RotationClock() = default;
    virtual SysTime now() = 0;
    // Returns false when the task is to stop instead.
    virtual bool sleepUntil(SysTime t) = 0;
};

// The wall clock; stop() wakes a sleeper and makes it return false.
class SystemRotationClock final : public RotationClock {
public:
    SysTime now() override { return std::chrono::system_clock::now(); }
    bool sleepUntil(SysTime t) override;
    void stop();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

// The rotation task: at every next midnight, when the period's field changed since the
// last rotation, calls rotate; a rotate that returns false keeps the last rotation's time.
// Returns when the clock says stop.
void rotationLoop(RotationPeriod p, RotationClock &clock, const std::function<bool()> &rotate);

}  // namespace qvo
