// The connection's deadline: moved later it does not fire at the old time, moved earlier
// it fires at the new one, and cleared or cancelled it never fires; set again after firing
// it fires again; destroyed, it never runs its action, whatever wait is pending.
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
        std::vector<Clock::duration> fired;
        const auto start = Clock::now();
        Deadline d(ioc.get_executor(), [&] {
            fired.push_back(Clock::now() - start);
            ioc.stop();
        });
        for (const Step &s : c.steps) {
            if (s.what == Step::Clear) {
                d.clear();
            } else if (s.what == Step::Cancel) {
                d.cancel();
            } else {
                d.set(start + s.after);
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

TEST(Deadline, FiresAgainWhenSetAgain) {
    boost::asio::io_context ioc;
    int fired = 0;
    Deadline d(ioc.get_executor(), [&] {
        ++fired;
        ioc.stop();
    });
    for (int round = 1; round <= 2; ++round) {
        d.set(Clock::now() + 20ms);
        ioc.restart();
        ioc.run_for(5s);
        EXPECT_EQ(fired, round);
    }
}

// The owner's action uses it by a plain pointer: gone with its owner, a deadline whose wait
// is still pending must not run it (AddressSanitizer reports the use if it does).
TEST(Deadline, DestroyedWithAWaitPendingNeverFires) {
    struct Owner {
        Owner(const boost::asio::any_io_executor &ex, int &f) : fired(f), d(ex, [this] { ++fired; }) {}
        int &fired;
        Deadline d;
    };
    boost::asio::io_context ioc;
    int fired = 0;
    auto owner = std::make_unique<Owner>(ioc.get_executor(), fired);
    owner->d.set(Clock::now() + 20ms);
    ioc.run_for(5ms);  // the wait is under way
    owner.reset();
    ioc.run_for(200ms);
    EXPECT_EQ(fired, 0);
}

}  // namespace
