// A count of running tasks that a coroutine can wait for to reach zero.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "coro.h"

namespace qvo {

class WaitGroup {
public:
    WaitGroup();
    ~WaitGroup();
    WaitGroup(const WaitGroup &) = delete;
    WaitGroup &operator=(const WaitGroup &) = delete;

    void add(std::size_t n = 1);
    // True for the call that brings the count to zero; that call wakes the waiters.
    bool done();
    // Resumes, on the caller's executor, once the count is zero (at once when it is).
    // Safe from any thread and any number of waiters.
    asio::awaitable<void> wait();
    std::size_t count();

private:
    struct Waiter;
    std::mutex mu_;
    std::size_t count_ = 0;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace qvo
