// A deadline: one timer wait per connection instead of one per read or write.
//
// Arming a timer per operation costs a system call whenever it becomes the context's
// earliest, and its cancellation a handler of its own. Here the deadline is only a value
// while it moves later, which is what it does from request to request: the timer waits
// for the deadline it was armed with and, when it fires early, waits again for the
// deadline as it stands then. Only a deadline moved earlier re-arms the timer at once.
//
// What passing the deadline does is given once, when the deadline is made; set() moves the
// time only. The action runs on the executor, only while this object lives (the pending
// wait holds the timer, not the owner), so it may use its owner by a plain pointer.
//
// Used on the timer's executor only, and destroyed there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace qvo {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    Deadline(const boost::asio::any_io_executor &ex, std::function<void()> expire)
        : state_(std::make_shared<State>(ex, std::move(expire))) {}
    ~Deadline() { cancel(); }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

    // From now on the action runs once when `at` passes, unless the deadline is moved,
    // cleared or cancelled before.
    void set(Clock::time_point at) {
        State &s = *state_;
        s.at = at;
        if (s.waiting && s.armed <= at) return;
        arm(state_);
    }

    // No deadline: a pending wait ends when it fires, without running anything.
    void clear() { state_->at = Clock::time_point::max(); }

    // No deadline, and the pending wait ends now; the next set() arms afresh.
    void cancel() {
        State &s = *state_;
        s.at = Clock::time_point::max();
        if (!s.waiting) return;
        s.waiting = false;
        ++s.gen;
        s.timer.cancel();
    }

private:
    struct State {
        State(const boost::asio::any_io_executor &ex, std::function<void()> e)
            : timer(ex), expire(std::move(e)) {}
        boost::asio::steady_timer timer;
        std::function<void()> expire;
        Clock::time_point at = Clock::time_point::max();  // the deadline
        Clock::time_point armed{};                        // what the pending wait waits for
        bool waiting = false;
        std::uint64_t gen = 0;  // tells the pending wait from those it superseded
    };

    static void arm(const std::shared_ptr<State> &state) {
        State &s = *state;
        s.armed = s.at;
        s.waiting = true;
        s.timer.expires_at(s.at);  // a wait in progress ends as superseded
        s.timer.async_wait([state, gen = ++s.gen](const boost::system::error_code &ec) {
            State &s = *state;
            if (gen != s.gen) return;  // superseded, cancelled, or the Deadline is gone
            s.waiting = false;
            if (ec || s.at == Clock::time_point::max()) return;
            if (Clock::now() < s.at) return arm(state);
            s.at = Clock::time_point::max();
            s.expire();
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace qvo
