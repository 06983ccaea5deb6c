// The sliding-window rate check behind the registrar's stalled-transfer limit.
#include "transfer_rate.h"

bool TransferRateWindow::stalled(Clock::time_point now, std::uint64_t moved) {
    if (moved < lastMoved_) earlierRequests_ += lastMoved_;
    lastMoved_ = moved;
    const std::uint64_t total = earlierRequests_ + moved;

    // One sample a second keeps the record short. The window is then measured from the newest
    // sample not after its start: up to a second longer than asked, never shorter, so a
    // transfer is never cut before it has had its whole window.
    if (now - samples_.back().at >= std::chrono::seconds(1)) samples_.push_back(Sample{now, total});
    const Clock::time_point from = now - window_;
    if (samples_.front().at > from) return false;
    while (samples_.size() > 1 && samples_[1].at <= from) samples_.pop_front();
    return total - samples_.front().total < minBytes_;
}
