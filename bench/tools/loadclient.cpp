// Load client for the bridge benchmarks: N browser sessions over TLS WebSockets (or
// plain TCP straight to the fake proxy for the ceiling run). Each session optionally
// sends the 12-byte proxy-socket request and checks the 13-byte reply, sends an X11
// setup naming the workload, reads the setup reply, then receives a Kelvo stream, sends
// 32 KiB messages, times 32-byte round trips, or holds the session open. Prints one JSON
// object with the figures of the measurement window.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "procstat.h"
#include "server/tls_stream.h"
#include "wire.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using bench::Bytes;
using bench::Mode;
using Clock = std::chrono::steady_clock;

namespace {

// With as_tuple, each awaited operation yields its error code in a tuple instead of throwing, and
// the checks that follow handle every failure.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct Config {
    std::string transport = "wss";  // wss | wss-onewrite | tcp
    unsigned short port = 0;
    std::string path = "/qvo12";
    std::string subprotocol;  // offered when not empty
    std::string cafile;       // the server certificate to trust; none: no verification
    // Sends the 12-byte proxy-socket request before the setup and requires its reply.
    bool pmRequest = false;
    // Counts received messages that do not end on a unit boundary, which is checked only on
    // transports that keep messages.
    bool checkUnits = false;
    bench::SetupParams setup;
    int sessions = 1;
    // The most sessions allowed between spawn and the end of their setup at one time.
    int parallel = 32;
    std::size_t msg = 32768;
    // hold bounds how long idle mode waits to be released. closeTimeout bounds the waits for
    // sessions to end.
    double warmup = 1, seconds = 4, setupTimeout = 60, closeTimeout = 10, hold = 300;
    // For each session, the first rttWarm round trips are not recorded, and up to rttCount after
    // them are.
    long rttWarm = 100, rttCount = 2000;
    // A pid of 0 leaves that process's CPU out of the output.
    long bridgePid = 0, proxyPid = 0;
};

// Shared by all sessions on whichever io thread runs them. The counters are atomic, and the vector
// and strings change only under lock.
struct Shared {
    std::atomic<std::uint64_t> rx{0}, tx{0};
    // setupsRunning counts sessions spawned but not yet ready or failed, and launch throttles on
    // it. ready, failed and finished tell run when every session has reached a stage.
    std::atomic<int> setupsRunning{0}, ready{0}, failed{0}, finished{0}, closeFailed{0};
    // Counts setup replies and stream messages that did not arrive as whole units, under
    // --check-units.
    std::atomic<std::uint64_t> splitUnits{0};
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<double> rttUs;
    std::string firstError;
    std::string cipher;
    std::string subprotocol;

    // Keeps only the first error message; later ones are dropped.
    void fail(const std::string &what) {
        std::lock_guard g(lock);
        if (firstError.empty()) firstError = what;
    }
};

// A browser's view of the bridge: TLS WebSocket, one binary message per send. How a
// message reaches the socket is the TLS stream's: Beast's hands each record to the socket
// on its own and puts a large message's frame header in a record of its own (as a browser
// that writes the header apart from the payload does); the adaptor's TlsStream hands all
// of a message's records to the socket in one write, the header sharing the first record.
template <class Tls>
class WsConn {
public:
    // The WebSocket runs over TLS over a beast::tcp_stream, whose timer guards the TCP connect and
    // the TLS handshake.
    WsConn(asio::any_io_executor ex, ssl::context &ctx) : ws_(beast::tcp_stream(ex), ctx) {}
    // recv returns exactly one WebSocket message, so the message-boundary checks mean something
    // for this transport.
    static constexpr bool keepsMessages = true;

    asio::awaitable<error_code> open(const Config &c, Shared &sh) {
        auto &low = beast::get_lowest_layer(ws_);
        // A single 30-second limit covers the TCP connect and the TLS handshake together.
        low.expires_after(std::chrono::seconds(30));
        auto [e1] = co_await low.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), c.port), tuple);
        if (e1) co_return e1;
        low.socket().set_option(tcp::no_delay(true));
        auto [e2] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, tuple);
        if (e2) co_return e2;
        // The stream timer is switched off after TLS, and the WebSocket timeout below takes over:
        // 30 s for the opening and closing handshakes, no idle limit and no keep-alive pings.
        low.expires_never();
        ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(),
                                                       false});
        std::string proto = c.subprotocol;
        // The decorator adds the subprotocol header to the upgrade request only when one was
        // configured.
        ws_.set_option(websocket::stream_base::decorator([proto](websocket::request_type &req) {
            if (!proto.empty()) req.set(beast::http::field::sec_websocket_protocol, proto);
        }));
        ws_.binary(true);
        // With auto_fragment off, each send goes out as one frame carrying the whole message.
        ws_.auto_fragment(false);
        ws_.write_buffer_bytes(64 * 1024);
        // Accepts messages up to 64 MiB, so large stream batches arrive whole.
        ws_.read_message_max(64 * 1024 * 1024);
        websocket::response_type res;
        auto [e3] = co_await ws_.async_handshake(res, "127.0.0.1:" + std::to_string(c.port), c.path, tuple);
        if (e3) co_return e3;
        {
            std::lock_guard g(sh.lock);
            // Only the first session to finish its handshake records the cipher and the
            // subprotocol the server chose, which is empty when it chose none.
            if (sh.cipher.empty()) {
                sh.cipher = SSL_get_cipher_name(ws_.next_layer().native_handle());
                sh.subprotocol = std::string(res[beast::http::field::sec_websocket_protocol]);
            }
        }
        co_return error_code{};
    }
    asio::awaitable<error_code> send(asio::const_buffer b) {
        auto [e, n] = co_await ws_.async_write(b, tuple);
        co_return e;
    }
    // The next message; its bytes stay valid until the next call.
    asio::awaitable<std::pair<error_code, std::span<const std::uint8_t>>> recv() {
        // Drops the previous message, so the span returned points into buf_.
        buf_.consume(buf_.size());
        auto [e, n] = co_await ws_.async_read(buf_, tuple);
        // A text message is turned into an error even though its bytes were read.
        if (!e && !ws_.got_binary()) e = asio::error::invalid_argument;  // a text message
        auto d = buf_.cdata();
        co_return std::pair{e, std::span<const std::uint8_t>(static_cast<const std::uint8_t *>(d.data()), d.size())};
    }
    asio::awaitable<error_code> close(bool) {
        // Runs the closing handshake first, then closes the TCP socket whatever its result; the
        // drain flag is ignored here.
        auto [e] = co_await ws_.async_close(websocket::close_code::normal, tuple);
        beast::get_lowest_layer(ws_).close();
        // A peer that drops TCP right after the closing handshake, without a TLS close
        // notification, has still closed the WebSocket properly.
        if (e == ssl::error::stream_truncated) e = {};
        co_return e;
    }

private:
    websocket::stream<Tls> ws_;
    beast::flat_buffer buf_;
};

// Straight to the fake proxy, no bridge: the ceiling of client and proxy together.
class TcpConn {
public:
    // Sets up a 256 KiB read buffer; the ssl::context goes unused.
    TcpConn(asio::any_io_executor ex, ssl::context &) : s_(ex), buf_(256 * 1024) {}
    // recv returns whatever bytes one read delivered, with no message boundaries, so the
    // split-unit checks are skipped for this transport.
    static constexpr bool keepsMessages = false;

    asio::awaitable<error_code> open(const Config &c, Shared &) {
        auto [e] = co_await s_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), c.port), tuple);
        if (!e) s_.set_option(tcp::no_delay(true));
        co_return e;
    }
    asio::awaitable<error_code> send(asio::const_buffer b) {
        auto [e, n] = co_await asio::async_write(s_, b, tuple);
        co_return e;
    }
    asio::awaitable<std::pair<error_code, std::span<const std::uint8_t>>> recv() {
        auto [e, n] = co_await s_.async_read_some(asio::buffer(buf_), tuple);
        co_return std::pair{e, std::span<const std::uint8_t>(buf_.data(), n)};
    }
    // drain: wait for the proxy's end so it has read everything sent (not while it streams).
    asio::awaitable<error_code> close(bool drain) {
        error_code e;
        // The half-close lets the proxy see end of input while this side can still read.
        s_.shutdown(tcp::socket::shutdown_send, e);
        // With drain, it reads until the proxy closes or an error comes, at most 1000 reads of up
        // to 256 KiB. It reports success in every case.
        for (int i = 0; drain && i < 1000; ++i) {
            auto [er, n] = co_await s_.async_read_some(asio::buffer(buf_), tuple);
            if (er) break;
        }
        s_.close(e);
        co_return error_code{};
    }

private:
    tcp::socket s_;
    std::vector<std::uint8_t> buf_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sleeps on a timer of the caller's executor, so other sessions keep running meanwhile.
asio::awaitable<void> sleepFor(double s) {
    asio::steady_timer t(co_await asio::this_coro::executor,
                         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
    co_await t.async_wait(tuple);
}

template <class Conn>
asio::awaitable<void> session(const Config &c, Shared &sh, ssl::context &ctx) {
    Conn conn(co_await asio::this_coro::executor, ctx);
    bool isReady = false;
    // Records the error and counts the session as failed. It releases the setup slot only when
    // setup had not completed, since a ready session has already released it.
    auto failed = [&](const std::string &what) {
        sh.fail(what);
        if (!isReady) --sh.setupsRunning;
        ++sh.failed;
    };

    // Setup: connect, proxy-socket request, X11 setup, setup reply.
    if (auto e = co_await conn.open(c, sh)) co_return failed("connect: " + e.message());
    // The reply must arrive in one recv of exactly 13 bytes equal to want, so a reply split across
    // TCP reads fails too.
    if (c.pmRequest) {
        const std::uint8_t req[12] = {'T', 'Q', 0x12, 0, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 12};
        const std::uint8_t want[13] = {'T', 'P', 0, 0, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 13, 0};
        if (auto e = co_await conn.send(asio::buffer(req))) co_return failed("request: " + e.message());
        auto [e, d] = co_await conn.recv();
        if (e) co_return failed("reply: " + e.message());
        if (d.size() != 13 || !std::equal(d.begin(), d.end(), want)) co_return failed("unexpected proxy-socket reply");
    }
    Bytes setup = bench::makeSetup(c.setup);
    if (auto e = co_await conn.send(asio::buffer(setup))) co_return failed("setup: " + e.message());
    Bytes pending;  // bytes received behind the setup reply
    {
        Bytes got;
        // Gathers at least the length of the setup reply however it is split. With checkUnits on a
        // transport that keeps messages, a reply that does not arrive as exactly one message of
        // that length counts as split.
        while (got.size() < bench::setupReplyLen) {
            auto [e, d] = co_await conn.recv();
            if (e) co_return failed("setup reply: " + e.message());
            if (Conn::keepsMessages && c.checkUnits && (got.size() > 0 || d.size() != bench::setupReplyLen))
                ++sh.splitUnits;
            got.insert(got.end(), d.begin(), d.end());
        }
        // The first byte must be 1, or the setup was refused.
        if (got[0] != 1) co_return failed("setup refused");
        // Bytes past the reply already belong to the workload, such as the first stream units, and
        // are handed on to it.
        pending.assign(got.begin() + bench::setupReplyLen, got.end());
    }
    // The setup slot is released here, so launch may start another session.
    isReady = true;
    --sh.setupsRunning;
    ++sh.ready;

    error_code err;
    switch (c.setup.mode) {
        case Mode::stream: {
            bench::KelvoStream ks;
            // The KelvoStream checks unit framing across chunks of any size, and a false return
            // from feed means a malformed unit. The bytes past the setup reply are fed first.
            if (!ks.feed(pending.data(), pending.size())) co_return failed("bad unit");
            sh.rx += pending.size();
            // A read error ends the loop, and it counts as a failure only if stop was not yet set.
            while (!sh.stop) {
                auto [e, d] = co_await conn.recv();
                if (e) {
                    err = e;
                    break;
                }
                sh.rx += d.size();
                if (!ks.feed(d.data(), d.size())) co_return failed("bad unit in stream");
                // With checkUnits, each message must end on a unit boundary.
                if (Conn::keepsMessages && c.checkUnits && !ks.atBoundary()) ++sh.splitUnits;
            }
            break;
        }
        case Mode::sink: {
            Bytes msg(c.msg);
            // Fills a fixed pattern, byte i being i × 7 mod 256, so byte 40 is 24. It is built
            // once and resent.
            for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = std::uint8_t(i * 7);
            while (!sh.stop) {
                if (auto e = co_await conn.send(asio::buffer(msg))) {
                    err = e;
                    break;
                }
                // tx counts a whole message once its write has completed.
                sh.tx += msg.size();
            }
            break;
        }
        case Mode::rtt: {
            Bytes want;
            // The expected reply is one unit of the configured size with index 0.
            bench::appendKelvo(want, c.setup.unit, 0);
            std::uint8_t req[bench::rttRequestLen] = {};
            std::vector<double> mine;
            // Round trips stop after rttWarm + rttCount, after c.seconds from here, or when stop
            // is set.
            auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(c.seconds));
            // got starts with the bytes past the setup reply, and any bytes past each reply stay
            // in it for the next round trip.
            Bytes got = pending;
            for (long i = 0; i < c.rttWarm + c.rttCount && Clock::now() < deadline && !sh.stop; ++i) {
                // Each sample spans the send through the receipt of the whole reply, kept in
                // microseconds.
                auto t0 = Clock::now();
                if (auto e = co_await conn.send(asio::buffer(req))) co_return failed("rtt send: " + e.message());
                while (got.size() < want.size()) {
                    auto [e, d] = co_await conn.recv();
                    if (e) co_return failed("rtt recv: " + e.message());
                    got.insert(got.end(), d.begin(), d.end());
                }
                auto t1 = Clock::now();
                if (!std::equal(want.begin(), want.end(), got.begin())) co_return failed("rtt: unexpected reply");
                got.erase(got.begin(), got.begin() + std::ptrdiff_t(want.size()));
                // With rttWarm at 100, the first 100 round trips are timed but dropped.
                if (i >= c.rttWarm) mine.push_back(seconds(t1 - t0) * 1e6);
            }
            // Samples are merged once, under lock, so a session that failed midway contributes
            // none.
            std::lock_guard g(sh.lock);
            sh.rttUs.insert(sh.rttUs.end(), mine.begin(), mine.end());
            break;
        }
        case Mode::idle:
            while (!sh.stop) co_await sleepFor(0.05);
            break;
    }
    if (err && !sh.stop) co_return failed(std::string(bench::modeName(c.setup.mode)) + ": " + err.message());
    // Drains in every mode except stream. The WebSocket closed error is not counted as a close
    // failure.
    if (auto e = co_await conn.close(c.setup.mode != Mode::stream); e && e != websocket::error::closed) {
        ++sh.closeFailed;
        sh.fail("close: " + e.message());
    }
    // finished is counted even after a close failure, so that run's waits can end.
    ++sh.finished;
}

template <class Conn>
asio::awaitable<void> launch(const Config &c, Shared &sh, ssl::context &ctx) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < c.sessions; ++i) {
        while (sh.setupsRunning >= c.parallel) co_await sleepFor(0.001);
        // The count rises before the spawn, so the next check already sees this session.
        ++sh.setupsRunning;
        asio::co_spawn(ex, session<Conn>(c, sh, ctx), asio::detached);
    }
}

struct Snap {
    Clock::time_point t;
    std::uint64_t rx, tx;
    double bridgeCpu, proxyCpu, selfCpu;
};

double selfCpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Reads the byte counters and the CPU of the bridge tree, the proxy tree and this process.
Snap snap(const Config &c, Shared &sh) {
    return {Clock::now(), sh.rx.load(), sh.tx.load(), bench::treeCpuSeconds(c.bridgePid),
            bench::treeCpuSeconds(c.proxyPid), selfCpu()};
}

std::string jnum(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

// Quotes a string for the JSON output, putting a backslash before each quote or backslash and
// dropping each byte below 0x20.
std::string jstr(const std::string &s) {
    std::string o = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') o += '\\';
        if (static_cast<unsigned char>(ch) >= 0x20) o += ch;
    }
    return o + "\"";
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = std::size_t(p / 100.0 * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

template <class Conn>
asio::awaitable<void> run(const Config &c, Shared &sh, ssl::context &ctx,
                          asio::io_context &io, std::string &out, int &status) {
    auto ex = co_await asio::this_coro::executor;
    // launch runs alongside, while this coroutine only polls the shared counters.
    asio::co_spawn(ex, launch<Conn>(c, sh, ctx), asio::detached);
    auto setupEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.setupTimeout));
    auto t0 = Clock::now();
    while (sh.ready + sh.failed < c.sessions && Clock::now() < setupEnd) co_await sleepFor(0.002);
    double setupSecs = seconds(Clock::now() - t0);
    std::string j = "{\"mode\":" + jstr(bench::modeName(c.setup.mode)) + ",\"transport\":" + jstr(c.transport) +
                    ",\"sessions\":" + std::to_string(c.sessions) + ",\"ready\":" + std::to_string(sh.ready) +
                    ",\"setup_s\":" + jnum(setupSecs);
    // Any session not ready by then makes the exit status 1.
    if (sh.ready < c.sessions) status = 1;

    if (c.setup.mode == Mode::idle) {
        // This line is printed at once, ahead of the final object, so the caller can measure while
        // the sessions are held.
        std::printf("{\"ready\":%d,\"failed\":%d}\n", sh.ready.load(), sh.failed.load());
        std::fflush(stdout);
        // The caller measures, then writes a line (or closes our input) to release the sessions.
        std::atomic<bool> go{false};
        // A detached thread blocks on standard input, and a line or end of input sets go.
        std::thread([&go] {
            std::string line;
            std::getline(std::cin, line);
            go = true;
        }).detach();
        auto holdEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.hold));
        while (!go && Clock::now() < holdEnd) co_await sleepFor(0.01);
    } else if (c.setup.mode == Mode::rtt) {
        // Round-trip sessions end by themselves, so this waits for them up to seconds plus
        // closeTimeout.
        auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(c.seconds + c.closeTimeout));
        while (sh.finished + sh.failed < c.sessions && Clock::now() < end) co_await sleepFor(0.005);
        std::lock_guard g(sh.lock);
        // The percentiles cover the samples of all sessions together, and p100 is the slowest.
        j += ",\"rtt_n\":" + std::to_string(sh.rttUs.size()) + ",\"rtt_p50_us\":" + jnum(percentile(sh.rttUs, 50)) +
             ",\"rtt_p90_us\":" + jnum(percentile(sh.rttUs, 90)) + ",\"rtt_p99_us\":" +
             jnum(percentile(sh.rttUs, 99)) + ",\"rtt_max_us\":" + jnum(percentile(sh.rttUs, 100));
    } else {
        // The warm-up is left out, then the window runs between two snapshots.
        co_await sleepFor(c.warmup);
        Snap a = snap(c, sh);
        co_await sleepFor(c.seconds);
        Snap b = snap(c, sh);
        double dt = seconds(b.t - a.t);
        // Bytes received and sent count together, so 4e9 bytes in 4 s give 1000 MB/s, in decimal
        // megabytes.
        double bytes = double((b.rx - a.rx) + (b.tx - a.tx));
        double mb = bytes / 1e6;
        j += ",\"window_s\":" + jnum(dt) + ",\"bytes\":" + jnum(bytes) + ",\"mb_per_s\":" + jnum(mb / dt);
        if (c.bridgePid > 0 && a.bridgeCpu >= 0 && b.bridgeCpu >= 0) {
            double cpu = b.bridgeCpu - a.bridgeCpu;
            // Reports megabytes moved per second of bridge CPU, and 0 when no CPU time was
            // measured.
            j += ",\"bridge_cpu_s\":" + jnum(cpu) + ",\"bridge_mb_per_cpu_s\":" + jnum(cpu > 0 ? mb / cpu : 0);
        }
        if (c.proxyPid > 0 && a.proxyCpu >= 0 && b.proxyCpu >= 0)
            j += ",\"proxy_cpu_s\":" + jnum(b.proxyCpu - a.proxyCpu);
        j += ",\"client_cpu_s\":" + jnum(b.selfCpu - a.selfCpu);
    }

    // stop ends every session's loop and leads each one to close.
    sh.stop = true;
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.closeTimeout));
    while (sh.finished + sh.failed < c.sessions && Clock::now() < end) co_await sleepFor(0.005);
    // Sessions neither finished nor failed by the deadline count as unfinished.
    int unfinished = c.sessions - sh.finished - sh.failed;
    std::lock_guard g(sh.lock);
    j += ",\"total_rx\":" + std::to_string(sh.rx.load()) + ",\"total_tx\":" + std::to_string(sh.tx.load()) +
         ",\"failed\":" + std::to_string(sh.failed.load()) + ",\"close_failed\":" + std::to_string(sh.closeFailed.load()) +
         ",\"unfinished\":" + std::to_string(unfinished) + ",\"split_units\":" + std::to_string(sh.splitUnits.load());
    // Cipher and subprotocol exist only on the WebSocket transports.
    if (Conn::keepsMessages) j += ",\"cipher\":" + jstr(sh.cipher) + ",\"subprotocol\":" + jstr(sh.subprotocol);
    if (!sh.firstError.empty()) j += ",\"error\":" + jstr(sh.firstError);
    j += "}";
    out = j;
    // The status is 1 on any failure, any close failure, any unfinished session or any split unit.
    if (sh.failed || sh.closeFailed || unfinished || sh.splitUnits) status = 1;
    // Sessions that did not finish in time are abandoned with the io_context.
    io.stop();
}

}  // namespace

int main(int argc, char **argv) {
    // The first list names flags without values; the second names options that take one.
    bench::Options o(argc, argv, {"pm-request", "addr-request", "check-units"},
                     {"transport", "port", "path", "subprotocol", "cafile", "mode", "sessions", "parallel", "unit",
                      "msg", "warmup", "seconds", "setup-timeout", "close-timeout", "hold", "rtt-warm", "rtt-count",
                      "bridge-pid", "proxy-pid", "threads"});
    Config c;
    c.transport = o.str("transport", "wss");
    if (c.transport != "wss" && c.transport != "wss-onewrite" && c.transport != "tcp")
        bench::Options::fail("--transport is wss, wss-onewrite or tcp");
    c.port = static_cast<unsigned short>(o.num("port", 0));
    if (c.port == 0) bench::Options::fail("--port is required");
    c.path = o.str("path", c.path);
    c.subprotocol = o.str("subprotocol", "");
    c.cafile = o.str("cafile", "");
    c.pmRequest = o.has("pm-request");
    c.checkUnits = o.has("check-units");
    auto mode = bench::parseMode(o.str("mode", "stream"));
    if (!mode) bench::Options::fail("--mode is stream, sink, rtt or idle");
    c.setup.mode = *mode;
    // The default unit is 8 bytes for rtt and 65536 for the other modes.
    c.setup.unit = static_cast<std::uint32_t>(o.num("unit", *mode == Mode::rtt ? 8 : 65536));
    c.setup.addrRequest = o.has("addr-request");
    c.sessions = int(o.num("sessions", 1));
    c.parallel = int(o.num("parallel", 32));
    c.msg = std::size_t(o.num("msg", 32768));
    c.warmup = o.real("warmup", c.warmup);
    c.seconds = o.real("seconds", c.seconds);
    c.setupTimeout = o.real("setup-timeout", c.setupTimeout);
    c.closeTimeout = o.real("close-timeout", c.closeTimeout);
    c.hold = o.real("hold", c.hold);
    c.rttWarm = o.num("rtt-warm", c.rttWarm);
    c.rttCount = o.num("rtt-count", c.rttCount);
    c.bridgePid = o.num("bridge-pid", 0);
    c.proxyPid = o.num("proxy-pid", 0);
    int threads = int(o.num("threads", 1));
    if (c.sessions < 1 || c.parallel < 1 || threads < 1 || c.msg < 1 || c.seconds <= 0)
        bench::Options::fail("counts and times must be positive");
    // These are the same bounds the fake proxy enforces on the unit it reads from the setup.
    if (c.setup.mode == Mode::stream && c.setup.unit < 6) bench::Options::fail("--unit is at least 6");
    if (c.setup.mode == Mode::rtt && (c.setup.unit < 2 || c.setup.unit > 256))
        bench::Options::fail("--unit is 2..256 for rtt");
    bench::raiseFdLimit();

    // Offer what a current browser offers first, so the TLS 1.3 suite is the one a
    // browser session would get.
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_ciphersuites(ctx.native_handle(),
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    if (!c.cafile.empty()) {
        // The node certificate is self-signed: trust exactly it.
        ctx.load_verify_file(c.cafile);
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.native_handle()), X509_V_FLAG_PARTIAL_CHAIN);
        ctx.set_verify_mode(ssl::verify_peer);
    } else {
        ctx.set_verify_mode(ssl::verify_none);
    }

    // threads is passed to io_context as its concurrency hint, and that many threads run it below.
    asio::io_context io(threads);
    Shared sh;
    std::string out;
    int status = 0;
    // The transport chooses which connection type run and session are built with.
    if (c.transport == "wss")
        asio::co_spawn(io, run<WsConn<beast::ssl_stream<beast::tcp_stream>>>(c, sh, ctx, io, out, status),
                       asio::detached);
    else if (c.transport == "wss-onewrite")
        asio::co_spawn(io, run<WsConn<qvo::TlsStream>>(c, sh, ctx, io, out, status), asio::detached);
    else
        asio::co_spawn(io, run<TcpConn>(c, sh, ctx, io, out, status), asio::detached);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto &t : pool) t.join();
    // run fills out before it stops the io_context, so out is complete here.
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
    // Abandoned sessions may still hold handles; leave without unwinding them.
    std::_Exit(status);
}
