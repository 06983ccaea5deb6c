// A count of running tasks that can be waited for to reach zero.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qvo {

class WaitGroup {
public:
    void add(std::size_t n = 1) {
        std::lock_guard lock(mu_);
        count_ += n;
    }
    // True for the call that brings the count to zero.
    bool done() {
        std::lock_guard lock(mu_);
        if (--count_ != 0) return false;
        cv_.notify_all();
        return true;
    }
    // Blocks the calling thread; never call it from a thread that runs the tasks.
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return count_ == 0; });
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return count_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t count_ = 0;
};

}  // namespace qvo
