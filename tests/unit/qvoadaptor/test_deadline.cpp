// The connection's deadline: moved later it does not fire at the old time, moved earlier
// it fires at the new one, and cleared or cancelled it never fires; a cancelled wait lets
// go of what it holds at once.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "server/deadline.h"

namespace {

using namespace std::chrono_literals;
using qvo::Deadline;
using Clock = Deadline::Clock;

struct Step {
    std::chrono::milliseconds after;  // the deadline, from the start
    enum { Set, Clear, Cancel } what = Set;
};

struct Case {
    const char *name;
    std::vector<Step> steps;          // all at the start, in order
    std::chrono::milliseconds fires;  // when it must fire; zero: never within the run
};

TEST(Deadline, FiresOnceAtTheLastDeadlineOrNever) {
    const Case cases[] = {
        {"moved later", {{40ms}, {150ms}}, 150ms},
        {"moved earlier", {{10s}, {40ms}}, 40ms},
        {"moved earlier then later", {{10s}, {40ms}, {120ms}}, 120ms},
        {"cleared", {{40ms}, {0ms, Step::Clear}}, 0ms},
        {"cleared then set", {{40ms}, {0ms, Step::Clear}, {100ms}}, 100ms},
        {"cancelled", {{40ms}, {0ms, Step::Cancel}}, 0ms},
        {"cancelled then set later", {{40ms}, {0ms, Step::Cancel}, {100ms}}, 100ms},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context ioc;
        Deadline d(ioc.get_executor());
        std::vector<Clock::duration> fired;
        const auto start = Clock::now();
        for (const Step &s : c.steps) {
            if (s.what == Step::Clear) {
                d.clear();
            } else if (s.what == Step::Cancel) {
                d.cancel();
            } else {
                d.set(start + s.after, [&] {
                    fired.push_back(Clock::now() - start);
                    ioc.stop();
                });
            }
        }
        // Long enough for a deadline that was left behind to show itself; on a loaded
        // machine a firing one may come late, but never seconds late.
        ioc.run_for(c.fires == 0ms ? 300ms : 5s);
        if (c.fires == 0ms) {
            EXPECT_TRUE(fired.empty());
        } else {
            ASSERT_EQ(fired.size(), 1u);
            EXPECT_GE(fired[0], c.fires);
            EXPECT_LT(fired[0], 5s);
        }
    }
}

TEST(Deadline, CancelledWaitReleasesWhatItHolds) {
    boost::asio::io_context ioc;
    Deadline d(ioc.get_executor());
    auto held = std::make_shared<int>(0);
    d.set(Clock::now() + 10s, [held] {});
    d.set(Clock::now() + 20s, [held] {});  // later: the first wait stays
    EXPECT_EQ(held.use_count(), 2);
    d.cancel();
    ioc.run_for(100ms);
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
