// "/qvo12": a browser's WebSocket bridged to the X11 proxy (Session), from the upgrade to
// the session's end.
#include "session/bridge.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "counters.h"
#include "errors.h"
#include "log.h"
#include "log_text.h"
#include "server/answers.h"
#include "server/deadline.h"
#include "session/client_addr.h"
#include "session/framing.h"
#include "session/pm_handshake.h"
#include "session/upgrade.h"
#include "session/ws_frames.h"
#include "settings.h"

namespace qvo {

std::atomic<std::uint64_t> websockNum{0};

WaitGroup &webSockGroup() {
    static WaitGroup g;
    return g;
}

namespace {

constexpr std::size_t proxyBufSize = 16384;
constexpr std::size_t maxBrowserMessage = 32768;
constexpr std::size_t browserBufSize = maxBrowserMessage;  // a whole message at once where it has come
// The most the library may have read and not yet handed out for the bridge to take over
// from it: far more than the setup and a few messages, and bounded against a flood of pings.
constexpr std::size_t copyLimit = 1024 * 1024;
// How long a browser gets, once the session is ending, to finish the closing handshake and
// close its side before its connection is dropped: one that never answers our close frame,
// never reads, or keeps its socket open after the close frames must not keep the session,
// and with it the exit sequence, waiting for ever.
constexpr auto closeWait = std::chrono::seconds(5);
// A browser that upgrades and then says nothing must not keep its connection, and the proxy
// connection dialled for it, for ever: the proxy-socket request and the X11 setup are each
// awaited for as long as an exchange with the Proxy Manager may take.
constexpr auto browserWaitLimit = voredExchangeLimit;

// The dial's limit where -conntimeout is 0 (none for the HTTP server): a dial is never unbounded.
constexpr std::chrono::seconds kDialFallback{10};

constexpr std::uint16_t closeNormal = 1000;
constexpr std::uint16_t closeBadGateway = 1014;

// One count of webSockGroup, held for as long as the task that owns it runs.
class GroupTicket {
public:
    GroupTicket() { webSockGroup().add(); }
    GroupTicket(GroupTicket &&o) noexcept : live_(std::exchange(o.live_, false)) {}
    GroupTicket &operator=(GroupTicket &&) = delete;
    // When the last session's task ends, the memory the sessions held goes back to the system
    // rather than staying with the allocator's per-thread arenas: without it the adaptor's
    // resident size, after the soak's sessions had closed, stood 52-75 MiB above its start
    // and grew from run to run; with it, about 7 MiB (bench/README.md).
    ~GroupTicket() {
        if (live_ && webSockGroup().done()) malloc_trim(0);
    }

private:
    bool live_ = true;
};

// Dead peers of open sessions are found within minutes, not hours.
void keepAlive(tcp::socket &sock) {
    error_code ec;
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    const int fd = sock.native_handle();
    const int idle = 60, interval = 10, count = 6;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

asio::awaitable<error_code> dial(tcp::socket &sock) {
    const std::string &target = settings.connectHost;
    const auto colon = target.rfind(':');
    const std::string host = colon == std::string::npos ? target : target.substr(0, colon);
    const std::string port = colon == std::string::npos ? std::string() : target.substr(colon + 1);
    tcp::resolver resolver(sock.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(host, port, asTuple);
    if (rec) co_return rec;
    auto [ec, ep] = co_await asio::async_connect(sock, results, asTuple);
    if (!ec) sock.set_option(tcp::no_delay(true), ec);
    if (!ec) keepAlive(sock);
    co_return ec;
}

// The dial of the proxy, resolve and connect, within -conntimeout, or kDialFallback where that
// is 0: the kernel retries a connect for minutes against a full listen backlog or an address
// that drops SYNs, and meanwhile the session, its descriptors and the exit sequence would wait.
asio::awaitable<error_code> connectProxy(tcp::socket &sock) {
    using namespace asio::experimental::awaitable_operators;
    const auto limit =
        settings.conntimeout > std::chrono::nanoseconds::zero()
            ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.conntimeout)
            : kDialFallback;
    // Whichever ends first cancels the other.
    asio::steady_timer deadline(sock.get_executor(), limit);
    auto first = co_await (dial(sock) || deadline.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::get<0>(first);
    co_return make_error_code(asio::error::timed_out);
}

// How a session ends for the browser: the close frame it gets, when its WebSocket is open.
struct Ending {
    std::uint16_t code = closeNormal;
    std::string_view reason;
};

// A session: the browser's WebSocket and the proxy connection. The session task (run())
// reads the browser and writes the proxy; the proxy-to-browser task (xToWeb) reads the
// proxy and writes the browser, cutting the stream at unit boundaries. Both run on the
// connection's context, one handler at a time (see server/http_server.h), so what they
// share needs no lock.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(TlsStream &&tls, std::string tag)
        : ex(tls.get_executor()),
          ws(std::move(tls)),
          sock(ex),
          tag_(std::move(tag)),
          writeDone_(ex),
          browserWait_(ex),
          drop_(ex) {
        writeDone_.expires_at(asio::steady_timer::time_point::max());
    }

    // The session from the upgrade to its end, which is here and nowhere else: the proxy
    // connection closes, then the WebSocket.
    asio::awaitable<void> run(const Exchange &ex);

    // One binary message to the browser. Beast takes one write at a time, and the close
    // must not start while a write is in flight: writes are refused once closing began.
    asio::awaitable<error_code> send(std::span<const std::uint8_t> bytes) {
        if (closing_) co_return websocket::error::closed;
        writing_ = true;
        auto [ec, n] = co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), asTuple);
        writing_ = false;
        if (closing_) writeDone_.cancel();
        counters::bridged(counters::Direction::ToBrowser, n);
        co_return ec;
    }

    void closeSock() {
        error_code ec;
        sock.close(ec);
    }

    // The session ends, though the library's read may still wait for the browser's part of
    // the closing (its close frame, close_notify, TCP close): the proxy has had all that it
    // gets and is closed now, and the browser is dropped if it takes longer than closeWait.
    void ending() {
        closeSock();
        dropLater();
    }

    asio::any_io_executor ex;
    WsStream ws;
    tcp::socket sock;

private:
    void configure(const Exchange &ex);
    asio::awaitable<Ending> bridge(const Exchange &ex);
    asio::awaitable<std::pair<error_code, std::uint64_t>> pmHandshake();
    asio::awaitable<std::optional<Ending>> forwardSetup(const Exchange &ex, ByteOrder &ord,
                                                        std::uint64_t &given);

    // A step before bridging failed: logged, and the browser gets 1014 with the reason.
    Ending failed(const error_code &ec, std::string_view reason) {
        logln(LtInfo, tag_, ec);
        return {closeBadGateway, reason};
    }

    // Bounds the wait for the browser from now on: past browserWaitLimit the closing
    // handshake (1014 with reason) starts beside the pending read, which then ends, and
    // waitResult() tells the time-out from the read's own error.
    void limitBrowserWait(std::string_view reason) {
        browserWait_.set(Deadline::Clock::now() + browserWaitLimit, [self = shared_from_this(), reason] {
            self->waitExpired_ = true;
            self->closeBesideRead(closeBadGateway, reason);
        });
    }
    error_code waitResult(const error_code &ec) const {
        return waitExpired_ ? make_error_code(AdaptorErr::BrowserTimeout) : ec;
    }

    // The closing handshake, after any write in flight; nothing if already closed.
    asio::awaitable<void> close(std::uint16_t code, std::string_view reason) {
        closing_ = true;
        dropLater();
        while (writing_) co_await writeDone_.async_wait(asTuple);
        if (ws.is_open()) {
            websocket::close_reason cr(code);
            cr.reason.assign(reason.data(), reason.size());
            auto [ec] = co_await ws.async_close(cr, asTuple);
            if (!ec) closeReceived_ = true;
        }
    }

    // The closing handshake started while a read is pending, which then ends with the
    // browser's answer to the close, or when a browser that never answers is dropped.
    // Nothing is being written at such a time (before bridging, or from the read itself).
    void closeBesideRead(std::uint16_t code, std::string_view reason) {
        if (closing_) return;
        closing_ = true;
        dropLater();
        websocket::close_reason cr(code);
        cr.reason.assign(reason.data(), reason.size());
        ws.async_close(cr, [self = shared_from_this()](error_code ec) {
            if (!ec) self->closeReceived_ = true;
        });
    }

    // Called when the browser's close frame has been read, before the library answers it: the
    // session ends, and a close code no endpoint may send fails the connection with 1002
    // rather than being echoed. The read in progress then ends with an error, which the
    // session reports as bad_close_code.
    void closeFrameRead() {
        closeReceived_ = true;
        ending();
        if (validCloseCode(ws.reason().code) || closing_) return;
        badClose_ = true;
        closeBesideRead(websocket::close_code::protocol_error, "");
    }

    // The code of the browser's close frame, as a browser reports ours: 1005 for a frame
    // without one, 1006 when no frame came.
    unsigned closeCode() const {
        if (!closeReceived_) return 1006;
        return ws.reason().code == websocket::close_code::none ? 1005 : ws.reason().code;
    }

    // Once, from the first sign of the end: past closeWait the browser's connection is dropped.
    void dropLater() {
        if (dropArmed_) return;
        dropArmed_ = true;
        drop_.set(Deadline::Clock::now() + closeWait, [self = shared_from_this()] {
            self->dropped_ = true;
            error_code ig;
            beast::get_lowest_layer(self->ws).socket().close(ig);
        });
    }

    const std::string tag_;
    bool writing_ = false;
    bool closing_ = false;
    bool badClose_ = false;
    bool waitExpired_ = false;
    bool dropArmed_ = false;
    bool dropped_ = false;
    bool closeReceived_ = false;
    asio::steady_timer writeDone_;  // cancelled when a write ends while closing waits
    // The session's two time limits; each holds the session while armed, until run() ends.
    Deadline browserWait_;
    Deadline drop_;
};

void logEnd(const std::string &tag, const error_code &ec, LogType lt) {
    // A unit too large is a broken stream, not an ordinary end.
    logln(ec == AdaptorErr::UnitTooLarge ? LtError : lt, tag, ec);
}

// The proxy connection is non-blocking once the bridge starts: each read or write is tried
// at once and waits for the reactor only when it cannot proceed, which spares a round
// through the scheduler for every chunk a busy stream already has waiting. The wait is for
// readiness alone, so that a failed try is not followed by a second one.

// One read; when nothing is there yet, calls idle() before waiting.
template <class Idle>
asio::awaitable<std::pair<error_code, std::size_t>> readSome(tcp::socket &sock, asio::mutable_buffer b,
                                                             Idle idle) {
    for (;;) {
        error_code ec;
        const std::size_t n = sock.read_some(b, ec);
        if (ec != asio::error::would_block) co_return std::pair{ec, n};
        idle();
        if (auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, asTuple); wec)
            co_return std::pair{wec, std::size_t{0}};
    }
}

asio::awaitable<error_code> readExactly(tcp::socket &sock, asio::mutable_buffer b) {
    while (b.size() > 0) {
        auto [ec, n] = co_await readSome(sock, b, [] {});
        if (ec) co_return ec;
        b += n;
    }
    co_return error_code{};
}

// Completes the unit whose first `have` bytes lie at buf[at..) by reading exactly the
// `need` bytes it lacks, and sends it as one message.
asio::awaitable<error_code> completeUnit(Session &s, std::span<std::uint8_t> buf, std::size_t at,
                                         std::size_t have, std::uint64_t need,
                                         std::vector<std::uint8_t> &spill) {
    if (need > maxUnitLength - have) co_return AdaptorErr::UnitTooLarge;
    const auto unit = makeSpace(buf, at, have, static_cast<std::size_t>(have + need), spill);
    auto ec = co_await readExactly(s.sock, asio::buffer(unit.data() + have, unit.size() - have));
    if (!ec) ec = co_await s.send(unit);
    co_return ec;
}

// Sends the `held` bytes at buf's start as cut says: its whole units as one message, then
// the unit that follows them completed from the proxy (cut.need), or its start kept at
// buf's start for the next read; `held` becomes what is kept.
asio::awaitable<error_code> sendCut(Session &s, std::span<std::uint8_t> buf, std::size_t &held, Cut cut,
                                    std::vector<std::uint8_t> &spill) {
    if (cut.send > 0) {
        if (auto ec = co_await s.send(buf.first(cut.send))) co_return ec;
    }
    const std::size_t rest = held - cut.send;
    if (cut.need > 0) {
        held = 0;
        co_return co_await completeUnit(s, buf, cut.send, rest, cut.need, spill);
    }
    if (cut.send > 0) std::memmove(buf.data(), buf.data() + cut.send, rest);
    held = rest;
    co_return error_code{};
}

asio::awaitable<void> proxyToBrowser(Session &s, ByteOrder ord, const std::string &tag) {
    const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(proxyBufSize);
    const std::span<std::uint8_t> buf(storage.get(), proxyBufSize);
    // The buffer of units too large for buf is kept while the proxy keeps sending, so that
    // a stream of large units allocates once, and dropped whenever the proxy has nothing
    // waiting, so that an idle session holds only buf.
    std::vector<std::uint8_t> spill;
    const auto idle = [&spill] {
        if (spill.capacity() != 0) std::vector<std::uint8_t>().swap(spill);
    };
    s.ws.binary(true);

    // The connection setup reply: 8 bytes, then 4 * a more.
    if (auto ec = co_await readExactly(s.sock, asio::buffer(buf.data(), 8))) {
        logln(LtWarn, tag, ec);
        co_return;
    }
    const std::size_t extra = 4 * std::size_t{u16(&buf[6], ord)};
    if (auto ec = co_await completeUnit(s, buf, 0, 8, extra, spill)) {
        logEnd(tag, ec, LtInfo);
        co_return;
    }

    // X11 errors and replies, until a unit of another kind begins the Kelvo stream: the
    // bytes held then are cut again as Kelvo units.
    bool kelvo = false;
    std::size_t held = 0;
    for (;;) {
        auto [rec, n] = co_await readSome(s.sock, asio::buffer(buf.data() + held, buf.size() - held), idle);
        if (rec) {
            logln(kelvo ? LtInfo : LtWarn, tag, rec);
            co_return;
        }
        held += n;
        for (;;) {
            const Cut cut = kelvo ? parseKelvo(buf.first(held)) : parseReply(buf.first(held), ord);
            if (auto ec = co_await sendCut(s, buf, held, cut, spill)) {
                logEnd(tag, ec, LtInfo);
                co_return;
            }
            if (kelvo || held == 0 || buf[0] <= 1) break;
            logln(LtDebug, tag, "Switching from X11 to kelvo mode");
            kelvo = true;
        }
    }
}

// The proxy-to-browser task. It never closes the WebSocket; ending, it closes the proxy
// connection so that the session task's next write to it fails.
asio::awaitable<void> xToWeb(std::shared_ptr<Session> s, ByteOrder ord, std::string tag, GroupTicket) {
    logTrace(tag);
    try {
        co_await proxyToBrowser(*s, ord, tag);
    } catch (...) {
        logPanic(tag, std::current_exception());
    }
    s->closeSock();
}

// The proxy-bound bytes of one browser read, gathered into one write. Many small pieces
// are first moved together in the buffer they lie in, ahead of the rest, so that a stream
// of tiny messages costs a copy rather than a write of a few bytes each. No bench figure
// shows it: at 64-byte messages (sink1s) the load client's frames come a few to a read,
// and the bridge moved 5.0 MB/s with it against 5.2 without (bench/README.md, "seventh").
// It is kept for the read that brings many frames (a browser catching up after a stall):
// Asio hands a socket at most 64 pieces per system call, so without the copy such a read
// would leave in hundreds of writes.
// `waited` is set when it had to wait for the proxy.
asio::awaitable<error_code> writeGathered(tcp::socket &sock, std::uint8_t *base,
                                          std::vector<std::span<const std::uint8_t>> &pieces,
                                          std::vector<asio::const_buffer> &bufs, bool &waited) {
    constexpr std::size_t manyPieces = 16;
    bufs.clear();
    if (pieces.size() > manyPieces) {
        std::uint8_t *to = base + (pieces.front().data() - base);
        std::uint8_t *const from = to;
        for (const auto &p : pieces) {
            std::memmove(to, p.data(), p.size());
            to += p.size();
        }
        bufs.emplace_back(from, static_cast<std::size_t>(to - from));
    } else {
        for (const auto &p : pieces) bufs.emplace_back(p.data(), p.size());
    }
    pieces.clear();
    std::size_t i = 0;
    while (i < bufs.size()) {
        error_code ec;
        std::size_t n = sock.write_some(std::span<const asio::const_buffer>(bufs).subspan(i), ec);
        if (ec == asio::error::would_block) {
            waited = true;
            if (auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, asTuple); wec) co_return wec;
            continue;
        }
        if (ec) co_return ec;
        counters::bridged(counters::Direction::ToProxy, n);
        while (n > 0) {
            const std::size_t k = std::min(n, bufs[i].size());
            bufs[i] += k;
            n -= k;
            if (bufs[i].size() == 0) ++i;
        }
    }
    co_return error_code{};
}

asio::awaitable<error_code> writeAll(tcp::socket &sock, asio::const_buffer b) {
    while (b.size() > 0) {
        error_code ec;
        const std::size_t n = sock.write_some(b, ec);
        if (ec == asio::error::would_block) {
            if (auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, asTuple); wec) co_return wec;
            continue;
        }
        if (ec) co_return ec;
        b += n;
    }
    co_return error_code{};
}

// The library reads the browser, as long as it may hold bytes it has not handed out, and
// again once the bridge's own reader handed a frame back: the first `skip` bytes it then
// gives were on their way to the proxy already. Ends with the error that ended the session,
// or with none when caughtUp (given each read's count) says the bridge can read on its own.
template <class CaughtUp>
asio::awaitable<std::pair<error_code, bool>> libraryReads(Session &s, std::uint64_t skip, CaughtUp caughtUp) {
    const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(browserBufSize);
    for (;;) {
        auto [rec, n] = co_await s.ws.async_read_some(asio::buffer(storage.get(), browserBufSize), asTuple);
        if (rec) co_return std::pair{rec, false};
        if (s.ws.got_text()) co_return std::pair{AdaptorErr::NonBinary, false};
        const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip, n));
        skip -= drop;
        if (n > drop) {
            if (auto wec = co_await writeAll(s.sock, asio::buffer(storage.get() + drop, n - drop)))
                co_return std::pair{wec, false};
            counters::bridged(counters::Direction::ToProxy, n - drop);
        }
        if (caughtUp(n)) co_return std::pair{error_code{}, true};
    }
}

// The bridge's own reader of the browser (see session/ws_frames.h): frames parsed and
// unmasked in place, one write to the proxy for all that each wake-up brought, the part of
// a frame that came included. Hand-written rather than the library's reads because the
// library hands out one frame at a time through its own buffer: browser to proxy, one
// session went from 456 to 617 MB/s, and from 527 to 854 MB per CPU-second of the bridge
// (bench/README.md).
class OwnReader {
public:
    // The session's error; or none, with the count `skip` for libraryReads, when the rest of
    // the stream went back to the library.
    using Result = std::pair<error_code, std::optional<std::uint64_t>>;

    explicit OwnReader(Session &s)
        : s_(s),
          storage_(std::make_unique_for_overwrite<std::uint8_t[]>(size)),
          buf_(storage_.get()),
          stream_(s.ws.next_layer()),
          browser_(beast::get_lowest_layer(s.ws).socket()),
          reader_(maxBrowserMessage) {}

    asio::awaitable<Result> run();

private:
    // What one gathering takes at most before it goes to the proxy, behind a frame's
    // unfinished start: a bound, so that a slow proxy holds the browser back.
    static constexpr std::size_t gatherMax = 128 * 1024;
    static constexpr std::size_t size = gatherMax + 256;

    // Whatever the stream has at hand, up to the bound: never a wait for more. Gives the
    // read error met, if any.
    error_code fill() {
        error_code rec;
        while (total_ < size) {
            total_ += stream_.read_some_now(asio::buffer(buf_ + total_, size - total_), drained_, rec);
            if (rec || drained_) break;
        }
        if (rec == asio::error::would_block) rec = {};
        // A full buffer may have left records in the stream: they are read before any wait.
        if (total_ == size) drained_ = false;
        return rec;
    }
    // The payloads parsed so far, to the proxy.
    asio::awaitable<error_code> toProxy(bool &waited) {
        if (pieces_.empty()) co_return error_code{};
        co_return co_await writeGathered(s_.sock, buf_, pieces_, bufs_, waited);
    }
    // The rest of the stream, from `from` on, goes back to the library: for the frame it is
    // to read, or for the closing handshake after a failure here. `after` is a read error
    // met behind the bytes, which the library then meets too.
    Result failed(std::size_t from, error_code ec, error_code after) {
        stream_.unread(reader_.handback({buf_ + from, total_ - from}), after);
        return Result{ec, std::nullopt};
    }
    // The same when the library is to read on: what is parsed goes to the proxy first.
    asio::awaitable<Result> handBack(std::size_t from, error_code after) {
        bool waited = false;
        if (auto wec = co_await toProxy(waited)) co_return failed(from, wec, after);
        stream_.unread(reader_.handback({buf_ + from, total_ - from}), after);
        co_return Result{error_code{}, reader_.handbackDelivered()};
    }

    Session &s_;
    const std::unique_ptr<std::uint8_t[]> storage_;
    std::uint8_t *const buf_;
    HandbackStream &stream_;
    tcp::socket &browser_;
    FrameReader reader_;
    std::vector<std::span<const std::uint8_t>> pieces_;
    std::vector<asio::const_buffer> bufs_;
    // buf_[0..total_): between rounds, the start of a header or control frame still to come whole.
    std::size_t total_ = 0;
    // The browser's socket was found empty and nothing has waited since: its next arrival
    // wakes a wait for readability, so the reader waits without reading first.
    bool drained_ = false;
};

asio::awaitable<OwnReader::Result> OwnReader::run() {
    for (;;) {
        if (drained_) {
            drained_ = false;
            if (auto [wec] = co_await browser_.async_wait(tcp::socket::wait_read, asTuple); wec)
                co_return co_await handBack(0, wec);
        }
        const std::size_t before = total_;
        const error_code rec = fill();
        if (total_ == before) {
            // The library reads what is held and then meets the same error.
            if (rec) co_return co_await handBack(0, rec);
            continue;
        }
        // A read error met after some bytes (rec) comes after them, wherever the stream goes.
        std::size_t pos = 0;
        bool waited = false;
        for (;;) {
            const auto step = reader_.parse({buf_ + pos, total_ - pos}, pieces_);
            pos += step.used;
            if (step.stop == FrameReader::Stop::More) break;
            if (step.stop == FrameReader::Stop::Handover) co_return co_await handBack(pos, rec);
            if (auto wec = co_await toProxy(waited)) co_return failed(pos, wec, rec);
            const websocket::ping_data payload(reinterpret_cast<const char *>(step.ping.data()),
                                               step.ping.size());
            waited = true;
            if (auto [pec] = co_await s_.ws.async_pong(payload, asTuple); pec)
                co_return failed(pos, pec, rec);
        }
        if (rec) co_return co_await handBack(pos, rec);
        if (auto wec = co_await toProxy(waited)) co_return failed(pos, wec, rec);
        total_ -= pos;
        std::memmove(buf_, buf_ + pos, total_);
        // After a wait more may have come: it is read before the next wait.
        if (waited) drained_ = false;
    }
}

// Browser to proxy, from the end of the setup on; `given` payload bytes were read before.
// The library reads until it holds nothing it has not handed out (at once, usually), then
// the bridge's own reader takes over and keeps reading unless it hands a frame back.
asio::awaitable<error_code> browserToProxy(Session &s, std::uint64_t given) {
    HandbackStream &stream = s.ws.next_layer();
    FrameFollower follower;
    bool following = true;
    const auto caughtUp = [&](std::uint64_t payload) {
        if (!following || stream.copyLost()) return false;
        auto &copy = stream.copied();
        const auto k = follower.consume(copy, payload);
        if (!k) {
            // Never expected; the library then simply keeps reading.
            following = false;
            stream.stopCopy();
            return false;
        }
        copy.erase(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(*k));
        return copy.empty() && follower.idle() && s.ws.is_message_done();
    };
    bool ours = caughtUp(given);
    std::uint64_t skip = 0;
    for (;;) {
        if (!ours) {
            auto [ec, up] = co_await libraryReads(s, skip, caughtUp);
            if (!up) co_return ec;
        }
        following = false;
        stream.stopCopy();
        OwnReader reader(s);
        auto [ec, back] = co_await reader.run();
        if (!back) co_return ec;
        // What goes back to the library ends the session (a text, close or refused frame, or
        // the stream's end): the proxy has had all that it gets.
        s.ending();
        skip = *back;
        ours = false;
    }
}

asio::awaitable<void> Session::run(const Exchange &ex) {
    std::optional<std::chrono::steady_clock::time_point> opened;
    Ending end;
    try {
        configure(ex);
        if (auto [ec] = co_await ws.async_accept(ex.req, asTuple); ec) {
            logln(LtInfo, tag_, ec);
        } else {
            opened = std::chrono::steady_clock::now();
            counters::sessionOpened();
            // What the library reads from now on is followed, so that the bridge can take over.
            ws.next_layer().startCopy(copyLimit);
            error_code ig;
            beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ig);
            keepAlive(beast::get_lowest_layer(ws).socket());
            ws.binary(true);
            end = co_await bridge(ex);
        }
    } catch (...) {
        logPanic(tag_, std::current_exception());
    }
    browserWait_.cancel();
    closeSock();
    co_await close(end.code, end.reason);
    drop_.cancel();
    if (opened) counters::sessionClosed(closeCode(), std::chrono::steady_clock::now() - *opened);
}

void Session::configure(const Exchange &ex) {
    const bool sub = offersSubprotocol(ex.req, "qvo12");
    ws.set_option(websocket::stream_base::decorator([sub](websocket::response_type &res) {
        res.set(http::field::date, dateNow());
        if (sub) res.set(http::field::sec_websocket_protocol, "qvo12");
        counters::httpResponse(res.result_int());
    }));
    websocket::permessage_deflate pmd;
    pmd.server_enable = false;
    pmd.client_enable = false;
    ws.set_option(pmd);
    ws.read_message_max(maxBrowserMessage);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) closeFrameRead();
    });
    // The library takes the connection down after the closing handshake, and on its own
    // when it refuses what it read (a close code not allowed on the wire, an unmasked frame,
    // a length past the limit): it then waits inside the read for the browser's part of the
    // closing, so the session ends from here, whoever started it.
    ws.next_layer().onTeardown([this] { ending(); });
    // One frame per message: the browser gets each unit run exactly as cut.
    ws.auto_fragment(false);
}

// From the upgrade to the end of browser-to-proxy: the proxy dialled, the Proxy Manager's
// handshake, the X11 setup, then both directions. Gives how the WebSocket is to close.
asio::awaitable<Ending> Session::bridge(const Exchange &ex) {
    if (auto ec = co_await connectProxy(sock)) {
        counters::pmHandshake(false);
        closeSock();
        ws.text(true);
        static constexpr std::string_view msg = "Unable to connect to proxy";
        co_await ws.async_write(asio::buffer(msg.data(), msg.size()), asTuple);
        logln(LtError, tag_, "Unable to connect to proxy on", settings.connectHost);
        co_return Ending{closeBadGateway, msg};
    }
    auto [hec, given] = co_await pmHandshake();
    counters::pmHandshake(!hec);
    if (hec) co_return failed(hec, "no qvopm handshake");
    logln(LtDebug, tag_, "Switching from pm to X11 mode");

    ByteOrder ord{};
    if (auto end = co_await forwardSetup(ex, ord, given)) co_return *end;
    asio::co_spawn(this->ex, xToWeb(shared_from_this(), ord, tag_ + "W", GroupTicket()), asio::detached);

    // Browser to proxy: each message's bytes as they arrive; boundaries are not kept.
    error_code ec = co_await browserToProxy(*this, given);
    if (badClose_)
        ec = websocket::error::bad_close_code;
    else if (dropped_)
        ec = make_error_code(AdaptorErr::BrowserTimeout);
    logln(LtInfo, tag_ + "R", ec);
    co_return Ending{};
}

// The browser's proxy-socket request, answered through the Proxy Manager. Gives the
// payload bytes the library handed out.
asio::awaitable<std::pair<error_code, std::uint64_t>> Session::pmHandshake() {
    limitBrowserWait("no qvopm handshake");
    auto [rec, request] = co_await readBinary(ws);
    error_code ec = waitResult(rec);
    browserWait_.cancel();
    if (!ec) ec = co_await answerRequest(ws, sock, request);
    co_return std::pair{ec, std::uint64_t{request.size()}};
}

// The X11 connection setup, gathered from as many messages as it takes, goes to the proxy
// with the client-address request and whatever followed the block, in that order, in one
// write. Adds the payload bytes read to `given`; nothing when bridging may begin.
asio::awaitable<std::optional<Ending>> Session::forwardSetup(const Exchange &ex, ByteOrder &ord,
                                                             std::uint64_t &given) {
    Bytes head;
    auto gather = [&](std::size_t want) -> asio::awaitable<error_code> {
        while (head.size() < want) {
            auto [ec, msg] = co_await readBinary(ws);
            if (ec) co_return ec;
            head.insert(head.end(), msg.begin(), msg.end());
        }
        co_return error_code{};
    };
    limitBrowserWait("read error");
    if (auto ec = waitResult(co_await gather(12))) co_return failed(ec, "read error");
    const auto setupLength = x11SetupLength(head, ord);
    if (!setupLength) {
        static constexpr std::string_view why = "error parsing X11 connection";
        logln(LtInfo, tag_, why);
        co_return Ending{closeBadGateway, why};
    }
    const std::size_t needed = *setupLength;
    if (auto ec = waitResult(co_await gather(needed))) co_return failed(ec, "read error");
    browserWait_.cancel();

    const auto addrReq = clientAddrRequest(clientAddr(ex.req, ex.remote), ord);
    const std::array<asio::const_buffer, 3> out{asio::buffer(head.data(), needed), asio::buffer(addrReq),
                                                asio::buffer(head.data() + needed, head.size() - needed)};
    if (auto [ec, n] = co_await asio::async_write(sock, out, asTuple); ec)
        co_return failed(ec, "write error");
    counters::bridged(counters::Direction::ToProxy, head.size() - needed);
    given += head.size();
    if (error_code ec; sock.non_blocking(true, ec), ec) co_return failed(ec, "write error");
    co_return std::nullopt;
}

asio::awaitable<void> runSession(TlsStream tls, const Exchange &ex, std::string tag,
                                 std::shared_ptr<GroupTicket>) {
    auto session = std::make_shared<Session>(std::move(tls), std::move(tag));
    co_await session->run(ex);
}

}  // namespace

asio::awaitable<Reply> bridgeWebSocket(Exchange &ex) {
    // Counted from the request on, so that the exit sequence waits for the session too.
    auto ticket = std::make_shared<GroupTicket>();
    const std::uint64_t wsNum = ++websockNum;
    const std::string tag = "[" + std::to_string(wsNum) + "]";
    try {
        logln(LtInfo, tag, "Connection accepted from", logSafe(sv(ex.req[http::field::user_agent])), "on",
              logSafe(endpointText(ex.remote)));

        if (auto key = ex.req.find(http::field::sec_websocket_key);
            key != ex.req.end() && !validWebSocketKey(key->value())) {
            const error_code ec = websocket::error::bad_sec_key;
            logln(LtInfo, tag, ec);
            http::response<http::string_body> res{http::status::bad_request, ex.req.version()};
            res.body() = ec.message();
            res.prepare_payload();
            co_return ex.answer(std::move(res));
        }
        if (auto why = originRefused(ex.req)) {
            logln(LtInfo, tag, *why);
            co_return textAnswer(ex, http::status::forbidden, "Forbidden\n");
        }
        co_return Upgrade{[tag, ticket](TlsStream tls, const Exchange &ex) {
            return runSession(std::move(tls), ex, tag, ticket);
        }};
    } catch (...) {
        logPanic(tag, std::current_exception());
    }
    co_return textAnswer(ex, http::status::internal_server_error, "Internal Server Error\n");
}

}  // namespace qvo
