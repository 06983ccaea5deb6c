#include "wait_group.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

namespace qvo {

// A channel with room for one value: done() may send before the waiter has begun to wait,
// and from another thread than the waiter's.
struct WaitGroup::Waiter {
    explicit Waiter(const asio::any_io_executor &ex) : ch(ex, 1) {}
    asio::experimental::concurrent_channel<void(error_code)> ch;
};

WaitGroup::WaitGroup() = default;
WaitGroup::~WaitGroup() = default;

void WaitGroup::add(std::size_t n) {
    std::lock_guard lock(mu_);
    count_ += n;
}

bool WaitGroup::done() {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
        std::lock_guard lock(mu_);
        if (--count_ != 0) return false;
        wake.swap(waiters_);
    }
    for (auto &w : wake) w->ch.try_send(error_code{});
    return true;
}

asio::awaitable<void> WaitGroup::wait() {
    auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mu_);
        if (count_ == 0) co_return;
        waiters_.push_back(w);
    }
    co_await w->ch.async_receive(asTuple);
}

std::size_t WaitGroup::count() {
    std::lock_guard lock(mu_);
    return count_;
}

}  // namespace qvo
