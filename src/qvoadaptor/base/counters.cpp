#include "counters.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <ctime>

namespace qvo::counters {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Counts per bucket of a histogram with the given upper bounds (seconds, inclusive), and
// the total time in nanoseconds.
template <std::size_t Bounds>
struct TimeCounts {
    std::array<std::atomic<std::uint64_t>, Bounds + 1> buckets{};
    std::atomic<std::uint64_t> nanoseconds{0};

    void add(const std::array<double, Bounds> &bounds, std::chrono::steady_clock::duration took) {
        const double seconds = std::chrono::duration<double>(took).count();
        const auto bucket = std::lower_bound(bounds.begin(), bounds.end(), seconds);
        buckets[static_cast<std::size_t>(bucket - bounds.begin())].fetch_add(1, kRelaxed);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
        nanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)), kRelaxed);
    }
    void addTo(Histogram<Bounds> &out) const {
        for (std::size_t i = 0; i < buckets.size(); ++i) out.buckets[i] += buckets[i].load(kRelaxed);
        out.sumSeconds += static_cast<double>(nanoseconds.load(kRelaxed)) / 1e9;
    }
};

// The counts bumped per connection, request or write, one set per stripe. A thread always
// uses the same stripe; with more threads than stripes some share one, still without a lock.
// 128 bytes: two cache lines, which x86 prefetches in pairs.
struct alignas(128) Stripe {
    std::atomic<std::uint64_t> connectionsAccepted{0};
    std::atomic<std::int64_t> connectionsOpen{0};
    std::array<std::atomic<std::uint64_t>, 3> handshakes{};
    TimeCounts<kTlsHandshakeBuckets.size()> handshakeTimes;
    std::array<std::atomic<std::uint64_t>, 4> proxyHeaders{};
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
std::array<std::atomic<std::uint64_t>, kCloseClasses> closes{};
std::array<std::atomic<std::uint64_t>, 4> sessionEnds{};
TimeCounts<kSessionBuckets.size()> durations;
TimeCounts<kWebSocketSetupBuckets.size()> setupTimes;
std::array<std::atomic<std::uint64_t>, 2> pmHandshakes{};
std::atomic<bool> drainingNow{false};
std::atomic<std::int64_t> certificateExpiry{0};

constexpr std::array<std::string_view, kCloseClasses> kCloseLabels = {
    "1000", "1001", "1002", "1003", "1004", "1005", "1006", "1007", "1008", "1009",
    "1010", "1011", "1012", "1013", "1014", "1015", "3xxx", "4xxx", "other"};

template <class T, std::size_t N>
void addUp(const std::array<std::atomic<T>, N> &from, std::array<T, N> &to) {
    for (std::size_t i = 0; i < N; ++i) to[i] += from[i].load(kRelaxed);
}

}  // namespace

unsigned closeClass(unsigned code) {
    if (code >= kFirstStandardClose && code - kFirstStandardClose < kStandardCloses)
        return code - kFirstStandardClose;
    if (code >= 3000 && code <= 3999) return kStandardCloses;
    if (code >= 4000 && code <= 4999) return kStandardCloses + 1;
    return kStandardCloses + 2;
}

std::string_view closeLabel(unsigned closeClass) {
    return kCloseLabels[std::min<std::size_t>(closeClass, kCloseLabels.size() - 1)];
}

void connectionOpened() {
    Stripe &s = mine();
    s.connectionsAccepted.fetch_add(1, kRelaxed);
    s.connectionsOpen.fetch_add(1, kRelaxed);
}

void connectionClosed() { mine().connectionsOpen.fetch_sub(1, kRelaxed); }

void tlsHandshake(Handshake outcome, std::chrono::steady_clock::duration took) {
    Stripe &s = mine();
    s.handshakes[static_cast<std::size_t>(outcome)].fetch_add(1, kRelaxed);
    if (outcome != Handshake::Failed) s.handshakeTimes.add(kTlsHandshakeBuckets, took);
}

void certificateLoaded(const X509 *cert) {
    std::tm tm{};
    // The library reads the certificate's UTCTime or GeneralizedTime as UTC.
    const ASN1_TIME *notAfter = cert ? X509_get0_notAfter(cert) : nullptr;
    if (!notAfter || ASN1_TIME_to_tm(notAfter, &tm) != 1) {
        certificateExpiry.store(0, kRelaxed);
        return;
    }
    certificateExpiry.store(static_cast<std::int64_t>(::timegm(&tm)), kRelaxed);
}

void proxyHeader(ProxyHeaderOutcome outcome) {
    mine().proxyHeaders[static_cast<std::size_t>(outcome)].fetch_add(1, kRelaxed);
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
    closes[closeClass(closeCode)].fetch_add(1, kRelaxed);
    durations.add(kSessionBuckets, lasted);
}

void webSocketSetup(std::chrono::steady_clock::duration took) {
    setupTimes.add(kWebSocketSetupBuckets, took);
}

void sessionEnded(SessionEnd by) { sessionEnds[static_cast<std::size_t>(by)].fetch_add(1, kRelaxed); }

void markDraining() { drainingNow.store(true, kRelaxed); }

bool draining() { return drainingNow.load(kRelaxed); }

void snapshot(Snapshot &out) {
    out = Snapshot{};
    for (const Stripe &s : stripes) {
        out.connectionsAccepted += s.connectionsAccepted.load(kRelaxed);
        out.connectionsOpen += s.connectionsOpen.load(kRelaxed);
        addUp(s.handshakes, out.handshakes);
        s.handshakeTimes.addTo(out.handshakeTimes);
        addUp(s.proxyHeaders, out.proxyHeaders);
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
    addUp(sessionEnds, out.sessionEnds);
    durations.addTo(out.durations);
    setupTimes.addTo(out.setupTimes);
    out.certificateExpiry = certificateExpiry.load(kRelaxed);
    out.draining = drainingNow.load(kRelaxed);
}

}  // namespace qvo::counters
