#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include "rotation.h"

namespace {

using namespace std::chrono_literals;
using qvo::RotationPeriod;
using qvo::SysTime;

// Central European time, with its DST rules spelled out so that no zone files are needed:
// summer time from the last Sunday of March 02:00 to the last Sunday of October 03:00.
class Rotation : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
};

SysTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(RotationPeriods, FollowTheRetentionDays) {
    const std::pair<unsigned, RotationPeriod> cases[] = {
        {0, RotationPeriod::None},
        {1, RotationPeriod::Daily},
        {35, RotationPeriod::Daily},
        {36, RotationPeriod::Weekly},
        {183, RotationPeriod::Weekly},
        {184, RotationPeriod::Monthly},
        {1830, RotationPeriod::Monthly},
        {1831, RotationPeriod::Yearly},
        {36524, RotationPeriod::Yearly},
        {36525, RotationPeriod::None},
        {std::numeric_limits<unsigned>::max(), RotationPeriod::None},
    };
    for (auto [days, want] : cases) EXPECT_EQ(qvo::rotationPeriod(days), want) << days;
}

TEST_F(Rotation, NextMidnightIsTheStartOfTomorrowAcrossDstChanges) {
    EXPECT_EQ(qvo::nextMidnight(local(2031, 3, 4, 9, 5, 7)), local(2031, 3, 5));
    EXPECT_EQ(qvo::nextMidnight(local(2031, 3, 4)), local(2031, 3, 5));
    EXPECT_EQ(qvo::nextMidnight(local(2031, 3, 4, 23, 59, 59)), local(2031, 3, 5));
    EXPECT_EQ(qvo::nextMidnight(local(2031, 12, 31, 12)), local(2032, 1, 1));
    // The day summer time begins has 23 hours, the day it ends 25.
    EXPECT_EQ(qvo::nextMidnight(local(2031, 3, 30, 1)) - local(2031, 3, 30), 23h);
    EXPECT_EQ(qvo::nextMidnight(local(2031, 3, 30, 1)) - local(2031, 3, 30, 1), 22h);
    EXPECT_EQ(qvo::nextMidnight(local(2031, 10, 26, 1)) - local(2031, 10, 26), 25h);
}

TEST_F(Rotation, PeriodFieldsAreComparedInLocalTime) {
    struct Case {
        RotationPeriod p;
        SysTime then, now;
        bool changed;
    };
    const Case cases[] = {
        {RotationPeriod::Daily, local(2031, 3, 4, 0, 0, 1), local(2031, 3, 4, 23, 59, 59), false},
        {RotationPeriod::Daily, local(2031, 3, 4, 23, 59, 59), local(2031, 3, 5), true},
        // Sunday to Monday is a new ISO week; new year's day inside a week is not.
        {RotationPeriod::Weekly, local(2031, 3, 9, 23), local(2031, 3, 10), true},
        {RotationPeriod::Weekly, local(2031, 3, 10), local(2031, 3, 16, 23, 59), false},
        {RotationPeriod::Weekly, local(2030, 12, 31), local(2031, 1, 1), false},
        {RotationPeriod::Weekly, local(2030, 12, 29), local(2030, 12, 30), true},
        {RotationPeriod::Monthly, local(2031, 1, 31), local(2031, 2, 1), true},
        {RotationPeriod::Monthly, local(2031, 2, 1), local(2031, 2, 28), false},
        {RotationPeriod::Yearly, local(2031, 12, 31, 23), local(2032, 1, 1), true},
        {RotationPeriod::Yearly, local(2031, 1, 1), local(2031, 12, 31), false},
        {RotationPeriod::None, local(2031, 1, 1), local(2035, 6, 1), false},
    };
    for (const Case &c : cases) EXPECT_EQ(qvo::periodChanged(c.p, c.then, c.now), c.changed) << &c - cases;
}

// Time moves only when the task sleeps: it wakes exactly when asked, a little late at
// times, and stops after a given number of sleeps.
class FakeClock final : public qvo::RotationClock {
public:
    FakeClock(SysTime start, int sleeps) : now_(start), left_(sleeps) {}
    SysTime now() override { return now_; }
    bool sleepUntil(SysTime t) override {
        if (left_-- == 0) return false;
        now_ = t + 20ms;
        return true;
    }

private:
    SysTime now_;
    int left_;
};

std::vector<SysTime> rotations(RotationPeriod p, SysTime start, int sleeps, std::vector<bool> results = {}) {
    FakeClock clock(start, sleeps);
    std::vector<SysTime> at;
    qvo::rotationLoop(p, clock, [&] {
        at.push_back(clock.now() - 20ms);
        bool ok = results.size() < at.size() || results[at.size() - 1];
        return ok;
    });
    return at;
}

TEST_F(Rotation, WeeklyRotatesAtEachMondayMidnight) {
    // Started on a Tuesday: nothing until the Monday after, then every Monday.
    EXPECT_EQ(rotations(RotationPeriod::Weekly, local(2031, 3, 4, 9, 5, 7), 14),
              (std::vector{local(2031, 3, 10), local(2031, 3, 17)}));
}

TEST_F(Rotation, DailyMonthlyYearly) {
    EXPECT_EQ(rotations(RotationPeriod::Daily, local(2031, 3, 29, 18), 3),
              (std::vector{local(2031, 3, 30), local(2031, 3, 31), local(2031, 4, 1)}));
    EXPECT_EQ(rotations(RotationPeriod::Monthly, local(2031, 1, 15, 12), 45),
              (std::vector{local(2031, 2, 1), local(2031, 3, 1)}));
    EXPECT_EQ(rotations(RotationPeriod::Yearly, local(2031, 12, 30, 12), 3),
              (std::vector{local(2032, 1, 1)}));
}

TEST_F(Rotation, FailedRotationIsRetriedAtTheNextMidnight) {
    // The Monday attempt fails, so the last rotation stays in the old week and Tuesday tries again.
    EXPECT_EQ(rotations(RotationPeriod::Weekly, local(2031, 3, 4, 12), 8, {false, true}),
              (std::vector{local(2031, 3, 10), local(2031, 3, 11)}));
}

TEST(SystemRotationClock, StopWakesTheSleeper) {
    qvo::SystemRotationClock clock;
    EXPECT_TRUE(clock.sleepUntil(clock.now() - 1s));
    std::thread stopper([&] { clock.stop(); });
    EXPECT_FALSE(clock.sleepUntil(clock.now() + 1h));
    stopper.join();
}

}  // namespace
