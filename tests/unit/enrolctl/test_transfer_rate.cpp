// The stalled-transfer check: the rate over a sliding window, with an injected clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "transfer_rate.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = TransferRateWindow::Clock;

// 10 bytes a second over 60 s, as the registrar uses it; libcurl calls the check about
// once a second whether or not data moves.
struct Transfer {
    Clock::time_point t0{seconds(1000)};
    TransferRateWindow window{seconds(60), 10, t0};
    Clock::time_point now = t0;
    std::uint64_t moved = 0;

    // Runs the clock on in steps of one second, adding `bytes` at each step, until the check
    // says stalled or `limit` has passed. Returns the seconds since the start at that point.
    double run(seconds limit, const std::function<std::uint64_t(long second)> &bytes) {
        for (now += seconds(1); now - t0 <= limit; now += seconds(1)) {
            moved += bytes(static_cast<long>(std::chrono::duration_cast<seconds>(now - t0).count()));
            if (window.stalled(now, moved)) break;
        }
        return std::chrono::duration<double>(now - t0).count();
    }
};

TEST(TransferRate, BurstsBetweenSilencesAreCutAfterOneWindow) {
    // Headers at once, then 64 bytes every 50 s: libcurl's own limit never saw it as slow.
    auto bursts = [](long s) -> std::uint64_t {
        if (s == 1) return 200;
        return s % 50 == 0 ? 64 : 0;
    };
    Transfer t;
    EXPECT_EQ(t.run(seconds(600), bursts), 60.0);
}

TEST(TransferRate, ASteadyRateIsCutOnlyBelowTheDocumentedOne) {
    struct Case {
        std::uint64_t per_second;
        bool cut;
    } cases[] = {{0, true}, {1, true}, {9, true}, {10, false}, {11, false}, {10000, false}};
    for (const Case &c : cases) {
        Transfer t;
        const double end = t.run(seconds(600), [&c](long) { return c.per_second; });
        if (c.cut)
            EXPECT_EQ(end, 60.0) << c.per_second;
        else
            EXPECT_GT(end, 600.0) << c.per_second;
    }
}

TEST(TransferRate, AFastStartDoesNotCoverALaterStall) {
    // 100 kB in the first second, then nothing: cut one window after the data stopped.
    Transfer t;
    EXPECT_EQ(t.run(seconds(600), [](long s) -> std::uint64_t { return s == 1 ? 100000 : 0; }), 61.0);
}

TEST(TransferRate, BurstsThatKeepTheAverageUpPass) {
    // 700 bytes every 59 s: every 60 s window holds at least one burst.
    Transfer t;
    EXPECT_GT(t.run(seconds(600), [](long s) -> std::uint64_t { return s % 59 == 0 ? 700 : 0; }), 600.0);
}

TEST(TransferRate, FrequentCallsDoNotShortenTheWindow) {
    // Called every 10 ms with nothing moving: not before 60 s, and by 61 s at the latest.
    const Clock::time_point t0{seconds(5)};
    TransferRateWindow w(seconds(60), 10, t0);
    Clock::time_point now = t0;
    while (!w.stalled(now, 0)) {
        now += milliseconds(10);
        ASSERT_LE(now - t0, seconds(61));
    }
    EXPECT_GE(now - t0, seconds(60));
}

TEST(TransferRate, ARedirectRestartingLibcurlsCountKeepsEarlierBytes) {
    // 590 bytes on the first request, then a second one whose count starts again from 0 and
    // moves 20: 610 in the window, enough.
    const Clock::time_point t0{seconds(5)};
    TransferRateWindow w(seconds(60), 10, t0);
    EXPECT_FALSE(w.stalled(t0 + seconds(1), 590));
    EXPECT_FALSE(w.stalled(t0 + seconds(2), 0));
    EXPECT_FALSE(w.stalled(t0 + seconds(30), 20));
    EXPECT_FALSE(w.stalled(t0 + seconds(60), 20));
    // One window after the last byte, the window holds nothing.
    EXPECT_TRUE(w.stalled(t0 + seconds(91), 20));
}

}  // namespace
