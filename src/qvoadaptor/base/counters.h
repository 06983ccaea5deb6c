// What the adaptor counts for its operators: connections, handshakes, answers, sessions,
// bridged bytes and the file cache. Any layer counts through these calls; the metrics
// exporter reads them at scrape time.
//
// Counting costs no lock and no allocation: the counts bumped per request or per write are
// relaxed atomics in per-thread stripes, each stripe on cache lines of its own, so that
// threads do not contend for a line (up to one thread per stripe); a scrape adds them up. The rest are bumped once
// per session and are plain relaxed atomics.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qvo::counters {

enum class Handshake { Full, Resumed, Failed };
enum class Direction { ToProxy, ToBrowser };

// HTTP statuses counted: 100 to 599; others cannot be sent and are not counted.
inline constexpr unsigned kFirstStatus = 100;
inline constexpr unsigned kStatusCount = 500;
// WebSocket close codes counted one by one: 0 to 4999; the ones above share one count.
inline constexpr unsigned kCloseCodes = 5000;
// Upper bounds (seconds, inclusive) of the session-duration buckets; a last one is unbounded.
inline constexpr std::array<double, 12> kSessionBuckets = {1,    10,   30,   60,    300,   900,
                                                           1800, 3600, 7200, 14400, 28800, 86400};

// A TCP connection of the HTTPS side began (connectionOpened) or ended (connectionClosed).
void connectionOpened();
void connectionClosed();
// Counts a connection for as long as it lives: the connection's task, which for a
// WebSocket lasts until the session has ended.
struct ConnectionScope {
    ConnectionScope() { connectionOpened(); }
    ~ConnectionScope() { connectionClosed(); }
    ConnectionScope(const ConnectionScope &) = delete;
    ConnectionScope &operator=(const ConnectionScope &) = delete;
};
void tlsHandshake(Handshake outcome);
void httpResponse(unsigned status);
// Bytes of a session carried across the bridge.
void bridged(Direction direction, std::uint64_t bytes);
// The session's first exchange (the proxy-socket request) answered, or not (the Proxy
// Manager, or stand-alone the proxy, unreachable included).
void pmHandshake(bool ok);
void cacheLookup(bool hit);
// The file cache's charge grew (or, negative, shrank) by delta bytes.
void cacheBytes(std::int64_t delta);
void sessionOpened();
// closeCode: the code of the browser's close frame (1005 when it had none, 1006 when none came).
void sessionClosed(unsigned closeCode, std::chrono::steady_clock::duration lasted);

// From the first termination signal (or the end of serving) on, the process is draining.
void markDraining();
bool draining();

// The counts at one moment. The parts are read one after the other, not all at once.
struct Snapshot {
    std::uint64_t connectionsAccepted = 0;
    std::int64_t connectionsOpen = 0;
    std::array<std::uint64_t, 3> handshakes{};  // by Handshake
    std::array<std::uint64_t, kStatusCount> responses{};
    std::array<std::uint64_t, 2> bridgedBytes{};  // by Direction
    std::array<std::uint64_t, 2> pmHandshakes{};  // failed, ok
    std::uint64_t cacheHits = 0;
    std::uint64_t cacheMisses = 0;
    std::int64_t cacheBytes = 0;
    std::uint64_t sessionsTotal = 0;
    std::int64_t sessionsOpen = 0;
    std::array<std::uint64_t, kCloseCodes + 1> closes{};  // the last: codes above 4999
    // Sessions per bucket (not cumulative), the last one for longer sessions; their total time.
    std::array<std::uint64_t, kSessionBuckets.size() + 1> durations{};
    double durationSeconds = 0;
};
void snapshot(Snapshot &out);

}  // namespace qvo::counters
