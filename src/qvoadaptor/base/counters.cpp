#include "counters.h"

#include <algorithm>
#include <atomic>

namespace qvo::counters {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The counts bumped per connection, request or write, one set per stripe. A thread always
// uses the same stripe; with more threads than stripes some share one, still without a lock.
// 128 bytes: two cache lines, which x86 prefetches in pairs.
struct alignas(128) Stripe {
    std::atomic<std::uint64_t> connectionsAccepted{0};
    std::atomic<std::int64_t> connectionsOpen{0};
    std::array<std::atomic<std::uint64_t>, 3> handshakes{};
    std::array<std::atomic<std::uint64_t>, 2> bridgedBytes{};
    std::atomic<std::uint64_t> cacheHits{0};
    std::atomic<std::uint64_t> cacheMisses{0};
    std::atomic<std::int64_t> cacheBytes{0};
    std::array<std::atomic<std::uint64_t>, kStatusCount> responses{};
};
constexpr std::size_t kStripes = 16;
Stripe stripes[kStripes];
std::atomic<unsigned> nextStripe{0};

Stripe &mine() {
    thread_local Stripe &s = stripes[nextStripe.fetch_add(1, kRelaxed) % kStripes];
    return s;
}

// Once per session.
std::atomic<std::uint64_t> sessionsTotal{0};
std::atomic<std::int64_t> sessionsOpen{0};
std::array<std::atomic<std::uint64_t>, kCloseCodes + 1> closes{};
std::array<std::atomic<std::uint64_t>, kSessionBuckets.size() + 1> durations{};
std::atomic<std::uint64_t> durationNanoseconds{0};
std::array<std::atomic<std::uint64_t>, 2> pmHandshakes{};
std::atomic<bool> drainingNow{false};

template <class T, std::size_t N>
void addUp(const std::array<std::atomic<T>, N> &from, std::array<T, N> &to) {
    for (std::size_t i = 0; i < N; ++i) to[i] += from[i].load(kRelaxed);
}

}  // namespace

void connectionOpened() {
    Stripe &s = mine();
    s.connectionsAccepted.fetch_add(1, kRelaxed);
    s.connectionsOpen.fetch_add(1, kRelaxed);
}

void connectionClosed() { mine().connectionsOpen.fetch_sub(1, kRelaxed); }

void tlsHandshake(Handshake outcome) {
    mine().handshakes[static_cast<std::size_t>(outcome)].fetch_add(1, kRelaxed);
}

void httpResponse(unsigned status) {
    if (status >= kFirstStatus && status - kFirstStatus < kStatusCount)
        mine().responses[status - kFirstStatus].fetch_add(1, kRelaxed);
}

void bridged(Direction direction, std::uint64_t bytes) {
    mine().bridgedBytes[static_cast<std::size_t>(direction)].fetch_add(bytes, kRelaxed);
}

void pmHandshake(bool ok) { pmHandshakes[ok ? 1 : 0].fetch_add(1, kRelaxed); }

void cacheLookup(bool hit) { (hit ? mine().cacheHits : mine().cacheMisses).fetch_add(1, kRelaxed); }

void cacheBytes(std::int64_t delta) { mine().cacheBytes.fetch_add(delta, kRelaxed); }

void sessionOpened() {
    sessionsTotal.fetch_add(1, kRelaxed);
    sessionsOpen.fetch_add(1, kRelaxed);
}

void sessionClosed(unsigned closeCode, std::chrono::steady_clock::duration lasted) {
    sessionsOpen.fetch_sub(1, kRelaxed);
    closes[std::min(closeCode, kCloseCodes)].fetch_add(1, kRelaxed);
    const double seconds = std::chrono::duration<double>(lasted).count();
    const auto bucket = std::lower_bound(kSessionBuckets.begin(), kSessionBuckets.end(), seconds);
    durations[static_cast<std::size_t>(bucket - kSessionBuckets.begin())].fetch_add(1, kRelaxed);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(lasted).count();
    durationNanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)), kRelaxed);
}

void markDraining() { drainingNow.store(true, kRelaxed); }

bool draining() { return drainingNow.load(kRelaxed); }

void snapshot(Snapshot &out) {
    out = Snapshot{};
    for (const Stripe &s : stripes) {
        out.connectionsAccepted += s.connectionsAccepted.load(kRelaxed);
        out.connectionsOpen += s.connectionsOpen.load(kRelaxed);
        addUp(s.handshakes, out.handshakes);
        addUp(s.bridgedBytes, out.bridgedBytes);
        out.cacheHits += s.cacheHits.load(kRelaxed);
        out.cacheMisses += s.cacheMisses.load(kRelaxed);
        out.cacheBytes += s.cacheBytes.load(kRelaxed);
        addUp(s.responses, out.responses);
    }
    addUp(pmHandshakes, out.pmHandshakes);
    out.sessionsTotal = sessionsTotal.load(kRelaxed);
    out.sessionsOpen = sessionsOpen.load(kRelaxed);
    addUp(closes, out.closes);
    addUp(durations, out.durations);
    out.durationSeconds = static_cast<double>(durationNanoseconds.load(kRelaxed)) / 1e9;
}

}  // namespace qvo::counters
