// The slowest transfer the registrar waits for, measured over a sliding window.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

// A transfer that moves fewer than `minRate` bytes a second on average over any whole
// `window` is stalled. The average is taken over the window as a whole, so a Server that
// sends a short burst now and then between long silences is caught as surely as one that
// trickles.
class TransferRateWindow {
public:
    using Clock = std::chrono::steady_clock;

    // A transfer that begins at `start` with nothing moved.
    TransferRateWindow(std::chrono::seconds window, std::uint64_t minRate, Clock::time_point start)
        : window_(window),
          minBytes_(minRate * static_cast<std::uint64_t>(window.count())),
          samples_{Sample{start, 0}} {}

    // Records `moved`, the bytes moved so far as libcurl counts them (its count starts again
    // from 0 with each request of a redirect chain), and tells whether the last whole window
    // moved too little. Within the first window of the transfer it never does.
    bool stalled(Clock::time_point now, std::uint64_t moved);

private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t total;  // bytes moved since start
    };
    std::chrono::seconds window_;
    std::uint64_t minBytes_;
    std::uint64_t earlierRequests_ = 0;  // bytes of the chain's requests before the current one
    std::uint64_t lastMoved_ = 0;
    std::deque<Sample> samples_;  // at most one a second, oldest first
};
