// A connection's deadline: one timer wait per connection instead of one per read or write.
//
// Arming a timer per operation costs a system call whenever it becomes the context's
// earliest, and its cancellation a handler of its own. Here the deadline is only a value
// while it moves later, which is what it does from request to request: the timer waits
// for the deadline it was armed with and, when it fires early, waits again for the
// deadline as it stands then. Only a deadline moved earlier re-arms the timer at once.
//
// Used on the timer's executor only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>

namespace qvo {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(const boost::asio::any_io_executor &ex) : timer_(ex) {}

    // From now on `expire` runs once, on the executor, when `at` passes, unless the
    // deadline is moved, cleared or cancelled before. The pending wait holds `expire`,
    // and it must keep this object alive (cancel() lets it go). While a wait is pending,
    // the `expire` it holds is the one that runs: a different action needs cancel() first.
    template <class Expire>
    void set(Clock::time_point at, Expire expire) {
        at_ = at;
        if (waiting_ && armed_ <= at) return;
        armed_ = at;
        waiting_ = true;
        timer_.expires_at(at);  // a wait in progress ends as superseded
        timer_.async_wait(
            [this, gen = ++gen_, expire = std::move(expire)](const boost::system::error_code &ec) mutable {
                if (gen != gen_) return;
                waiting_ = false;
                if (ec || at_ == Clock::time_point::max()) return;
                if (Clock::now() < at_) return set(at_, std::move(expire));
                at_ = Clock::time_point::max();
                expire();
            });
    }

    // No deadline: a pending wait ends when it fires, without running anything.
    void clear() { at_ = Clock::time_point::max(); }

    // No deadline, and the pending wait ends now (with what it holds); the next set()
    // arms afresh.
    void cancel() {
        clear();
        if (!waiting_) return;
        waiting_ = false;
        ++gen_;
        timer_.cancel();
    }

private:
    boost::asio::steady_timer timer_;
    Clock::time_point at_ = Clock::time_point::max();  // the deadline
    Clock::time_point armed_{};                        // what the pending wait waits for
    bool waiting_ = false;
    std::uint64_t gen_ = 0;  // tells the pending wait from those it superseded
};

}  // namespace qvo
