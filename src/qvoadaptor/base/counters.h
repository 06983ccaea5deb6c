// What the adaptor counts for its operators: connections, handshakes, answers, sessions,
// bridged bytes and the file cache. Any layer counts through these calls; the metrics
// exporter reads them at scrape time.
//
// Counting costs no lock and no allocation: the counts bumped per connection, request or
// write are relaxed atomics in per-thread stripes, each stripe on cache lines of its own, so
// that threads do not contend for a line (up to one thread per stripe); a scrape adds them
// up. The rest are bumped once per session and are plain relaxed atomics. Nothing is
// counted per byte: bridged bytes are added once per write.
#pragma once

#include <openssl/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qvo::counters {

enum class Handshake { Full, Resumed, Failed };
enum class Direction { ToProxy, ToBrowser };
// What became of a PROXY header read on our own port (from -trustedproxies peers only).
enum class ProxyHeaderOutcome { Ok, Local, Refused, Timeout };
// Who ended a WebSocket session.
enum class SessionEnd { Browser, Adaptor, Proxy, Cut };

// HTTP statuses counted: 100 to 599; others cannot be sent and are not counted.
inline constexpr unsigned kFirstStatus = 100;
inline constexpr unsigned kStatusCount = 500;
// WebSocket close codes. A browser's script chooses its code, so codes are counted under a
// fixed set of labels: the ones the protocol defines (1000 to 1015) each as itself, the
// application ranges as one class each, anything else as one more.
inline constexpr unsigned kFirstStandardClose = 1000;
inline constexpr unsigned kStandardCloses = 16;
inline constexpr unsigned kCloseClasses = kStandardCloses + 3;  // + 3xxx, 4xxx, other
// The index of code among the classes, and the label of each class.
unsigned closeClass(unsigned code);
std::string_view closeLabel(unsigned closeClass);
// Upper bounds (seconds, inclusive) of the session-duration buckets; a last one is unbounded.
inline constexpr std::array<double, 12> kSessionBuckets = {1,    10,   30,   60,    300,   900,
                                                           1800, 3600, 7200, 14400, 28800, 86400};
// TLS handshakes, from the ClientHello's arrival to the handshake's end. The server's own
// work (key exchange, signature) is about a millisecond, so the low buckets tell a loaded
// CPU from an idle one; the rest is the client's round trips (one or two), tens of
// milliseconds across a country to a few hundred across the world; seconds mean a stalled
// client or an overloaded node, bounded by -conntimeout.
inline constexpr std::array<double, 12> kTlsHandshakeBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                                0.1,   0.25,   0.5,   1,    2.5,   5};
// WebSocket set-up, from the upgrade request to the bridge's first byte: the browser's
// proxy-socket request and the Proxy Manager's (or proxy's) answer, round trips on both
// sides. Under 100 ms is a healthy node; seconds are a slow Proxy Manager or a session
// start that waits on it, up to its own time-outs.
inline constexpr std::array<double, 12> kWebSocketSetupBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                  0.5,   1,    2.5,   5,    10,  30};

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
// A TLS handshake's outcome, and how long it took (the successful ones' times are kept).
void tlsHandshake(Handshake outcome, std::chrono::steady_clock::duration took);
// The served certificate, when serving starts (nullptr: none, the expiry is not exported).
void certificateLoaded(const X509 *cert);
void proxyHeader(ProxyHeaderOutcome outcome);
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
// Called by the session (session/bridge.cpp) once per session, when the bridge carries its
// first byte (either way): took is the time since the upgrade request was read. A session
// that ends before carrying a byte is not counted.
void webSocketSetup(std::chrono::steady_clock::duration took);
// Called by the session once per opened session, as it ends, beside sessionClosed: by names
// the side that ended it: Browser, its close frame came first; Adaptor, the adaptor closed it
// (a protocol error, a time-out, the exit sequence); Proxy, the proxy's (or Proxy Manager's)
// connection ended first; Cut, the browser's connection ended without a close frame.
void sessionEnded(SessionEnd by);

// From the first termination signal (or the end of serving) on, the process is draining.
void markDraining();
bool draining();

// A histogram's counts per bucket (not cumulative, the last one unbounded) and their total.
template <std::size_t Bounds>
struct Histogram {
    std::array<std::uint64_t, Bounds + 1> buckets{};
    double sumSeconds = 0;
};

// The counts at one moment. The parts are read one after the other, not all at once.
struct Snapshot {
    std::uint64_t connectionsAccepted = 0;
    std::int64_t connectionsOpen = 0;
    std::array<std::uint64_t, 3> handshakes{};  // by Handshake
    Histogram<kTlsHandshakeBuckets.size()> handshakeTimes;
    std::array<std::uint64_t, 4> proxyHeaders{};  // by ProxyHeaderOutcome
    std::int64_t certificateExpiry = 0;           // seconds since the epoch; 0: not known
    std::array<std::uint64_t, kStatusCount> responses{};
    std::array<std::uint64_t, 2> bridgedBytes{};  // by Direction
    std::array<std::uint64_t, 2> pmHandshakes{};  // failed, ok
    std::uint64_t cacheHits = 0;
    std::uint64_t cacheMisses = 0;
    std::int64_t cacheBytes = 0;
    std::uint64_t sessionsTotal = 0;
    std::int64_t sessionsOpen = 0;
    std::array<std::uint64_t, kCloseClasses> closes{};  // by closeClass
    std::array<std::uint64_t, 4> sessionEnds{};         // by SessionEnd
    Histogram<kSessionBuckets.size()> durations;
    Histogram<kWebSocketSetupBuckets.size()> setupTimes;
    bool draining = false;
};
void snapshot(Snapshot &out);

}  // namespace qvo::counters
