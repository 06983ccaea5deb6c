// "/qvo12": a browser's WebSocket bridged to the X11 proxy. The session task reads the
// browser and writes the proxy; xToWeb reads the proxy and writes the browser, cutting
// the stream at unit boundaries. Both run on the connection's context, one handler at a
// time (see server/http_server.h), so what they share needs no lock.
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "counters.h"
#include "errors.h"
#include "log.h"
#include "log_text.h"
#include "server/answers.h"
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

constexpr std::uint16_t closeNormal = 1000;
constexpr std::uint16_t closeBadGateway = 1014;

// One count of webSockGroup, held for as long as the task that owns it runs.
class GroupTicket {
public:
    GroupTicket() { webSockGroup().add(); }
    GroupTicket(GroupTicket &&o) noexcept : live_(std::exchange(o.live_, false)) {}
    GroupTicket &operator=(GroupTicket &&) = delete;
    // When the last session's task ends, the memory the sessions held goes back to the system
    // rather than staying with the allocator's per-thread arenas.
    ~GroupTicket() {
        if (live_ && webSockGroup().done()) malloc_trim(0);
    }

private:
    bool live_ = true;
};

// What both tasks of a session share, used only on the connection's context.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(TlsStream &&tls)
        : ex(tls.get_executor()), ws(std::move(tls)), sock(ex), writeDone_(ex), dropTimer_(ex) {
        writeDone_.expires_at(asio::steady_timer::time_point::max());
    }

    asio::any_io_executor ex;
    WsStream ws;
    tcp::socket sock;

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

    void closeSock() {
        error_code ec;
        sock.close(ec);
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

    // The session ends, though the library's read may still wait for the browser's part of
    // the closing (its close frame, close_notify, TCP close): the proxy has had all that it
    // gets and is closed now, and the browser is dropped if it takes longer than closeWait.
    void ending() {
        closeSock();
        dropLater();
    }

    // Called when the browser's close frame has been read, before the library answers it: the
    // session ends, and a close code no endpoint may send fails the connection with 1002
    // rather than being echoed.
    // The read in progress then ends with an error, reported as badCloseCode().
    void closeFrameRead() {
        closeReceived_ = true;
        ending();
        if (validCloseCode(ws.reason().code) || closing_) return;
        badClose_ = true;
        closeBesideRead(websocket::close_code::protocol_error, "");
    }
    bool badCloseCode() const { return badClose_; }
    // Whether the browser's connection was dropped for not closing in time.
    bool dropped() const { return dropped_; }
    // The code of the browser's close frame, as a browser reports ours: 1005 for a frame
    // without one, 1006 when no frame came.
    unsigned closeCode() const {
        if (!closeReceived_) return 1006;
        return ws.reason().code == websocket::close_code::none ? 1005 : ws.reason().code;
    }

private:
    // Once, from the first sign of the end; the timer goes with the session.
    void dropLater() {
        if (dropArmed_) return;
        dropArmed_ = true;
        dropTimer_.expires_after(closeWait);
        dropTimer_.async_wait([weak = weak_from_this()](error_code ec) {
            if (auto self = weak.lock(); self && !ec) {
                self->dropped_ = true;
                error_code ig;
                beast::get_lowest_layer(self->ws).socket().close(ig);
            }
        });
    }

    bool writing_ = false;
    bool closing_ = false;
    bool badClose_ = false;
    bool dropArmed_ = false;
    bool dropped_ = false;
    bool closeReceived_ = false;
    asio::steady_timer writeDone_;  // cancelled when a write ends while closing waits
    asio::steady_timer dropTimer_;
};

// A browser that upgrades and then says nothing must not keep its connection, and the proxy
// connection dialled for it, for ever: the proxy-socket request and the X11 setup are each
// awaited for as long as an exchange with the Proxy Manager may take.
constexpr auto browserWaitLimit = voredExchangeLimit;

// Bounds a wait for the browser before bridging: armed when made, until disarmed or
// destroyed. Past the limit the closing handshake (1014 with reason) starts beside the
// pending read; the wait's error is then AdaptorErr::BrowserTimeout.
class BrowserDeadline {
public:
    BrowserDeadline(std::shared_ptr<Session> s, std::string reason)
        : state_(std::make_shared<State>()), timer_(s->ex, browserWaitLimit) {
        timer_.async_wait([st = state_, s = std::move(s), reason = std::move(reason)](error_code ec) {
            if (ec || st->done) return;
            st->expired = true;
            s->closeBesideRead(closeBadGateway, reason);
        });
    }
    BrowserDeadline(const BrowserDeadline &) = delete;
    BrowserDeadline &operator=(const BrowserDeadline &) = delete;
    ~BrowserDeadline() { disarm(); }

    void disarm() {
        state_->done = true;
        timer_.cancel();
    }
    // The error a wait ended with, or the time-out when the limit passed meanwhile.
    error_code result(error_code ec) const {
        return state_->expired ? make_error_code(AdaptorErr::BrowserTimeout) : ec;
    }

private:
    struct State {
        bool done = false;
        bool expired = false;
    };
    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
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

asio::awaitable<error_code> connectProxy(tcp::socket &sock) {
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

    // X11 phase: errors and replies.
    std::size_t held = 0;
    for (;;) {
        auto [rec, n] = co_await readSome(s.sock, asio::buffer(buf.data() + held, buf.size() - held), idle);
        if (rec) {
            logln(LtWarn, tag, rec);
            co_return;
        }
        const std::size_t total = held + n;
        const Cut cut = parseReply(buf.first(total), ord);
        if (cut.send > 0) {
            if (auto ec = co_await s.send(buf.first(cut.send))) {
                logEnd(tag, ec, LtInfo);
                co_return;
            }
        }
        const std::size_t rest = total - cut.send;
        if (cut.need > 0) {
            if (auto ec = co_await completeUnit(s, buf, cut.send, rest, cut.need, spill)) {
                logEnd(tag, ec, LtInfo);
                co_return;
            }
            held = 0;
        } else {
            if (cut.send > 0) std::memmove(buf.data(), buf.data() + cut.send, rest);
            held = rest;
        }
        if (held > 0 && buf[0] > 1) {
            logln(LtDebug, tag, "Switching from X11 to kelvo mode");
            break;
        }
    }

    // Kelvo phase, starting with the bytes held from the X11 phase.
    for (;;) {
        const Cut cut = parseKelvo(buf.first(held));
        if (cut.send > 0) {
            if (auto ec = co_await s.send(buf.first(cut.send))) {
                logEnd(tag, ec, LtInfo);
                co_return;
            }
        }
        const std::size_t rest = held - cut.send;
        if (cut.need > 0) {
            if (auto ec = co_await completeUnit(s, buf, cut.send, rest, cut.need, spill)) {
                logEnd(tag, ec, LtInfo);
                co_return;
            }
            held = 0;
        } else {
            if (cut.send > 0) std::memmove(buf.data(), buf.data() + cut.send, rest);
            held = rest;
        }
        auto [rec, n] = co_await readSome(s.sock, asio::buffer(buf.data() + held, buf.size() - held), idle);
        if (rec) {
            logln(LtInfo, tag, rec);
            co_return;
        }
        held += n;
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
// of tiny messages costs a copy rather than a write of a few bytes each.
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

// The bridge's own reader (see session/ws_frames.h): frames parsed and unmasked in place,
// one write to the proxy for all that each wake-up brought, the part of a frame that came
// included. Ends with the session's error, or with the count `skip` for libraryReads when
// a frame went back to the library.
asio::awaitable<std::pair<error_code, std::optional<std::uint64_t>>> ownReads(Session &s) {
    // What one gathering takes at most before it goes to the proxy, behind a frame's
    // unfinished start: a bound, so that a slow proxy holds the browser back.
    constexpr std::size_t gatherMax = 128 * 1024;
    constexpr std::size_t size = gatherMax + 256;
    const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    std::uint8_t *const buf = storage.get();
    TlsStream &tls = s.ws.next_layer();
    tcp::socket &browser = tls.next_layer().socket();
    FrameReader reader(maxBrowserMessage);
    std::vector<std::span<const std::uint8_t>> pieces;
    std::vector<asio::const_buffer> bufs;
    // buf[0..total): between rounds, the start of a header or control frame still to come whole.
    std::size_t total = 0;
    // The browser's socket was found empty and nothing has waited since: its next arrival
    // wakes a wait for readability, so the bridge waits without reading first.
    bool drained = false;
    // The rest of the stream, from `from` on, goes back to the library: for the frame it is
    // to read, or for the closing handshake after a failure here.
    using Result = std::pair<error_code, std::optional<std::uint64_t>>;
    const auto failed = [&](std::size_t from, error_code ec, error_code after) {
        tls.unread(reader.handback({buf + from, total - from}), after);
        return Result{ec, std::nullopt};
    };
    // The same when the library is to read on: what is parsed goes to the proxy first.
    const auto handBack = [&](std::size_t from, error_code after) -> asio::awaitable<Result> {
        bool waited = false;
        if (!pieces.empty()) {
            if (auto wec = co_await writeGathered(s.sock, buf, pieces, bufs, waited))
                co_return failed(from, wec, after);
        }
        tls.unread(reader.handback({buf + from, total - from}), after);
        co_return Result{error_code{}, reader.handbackDelivered()};
    };
    for (;;) {
        if (drained) {
            drained = false;
            if (auto [wec] = co_await browser.async_wait(tcp::socket::wait_read, asTuple); wec)
                co_return co_await handBack(0, wec);
        }
        // Whatever is at hand, up to the bound: never a wait for more.
        const std::size_t before = total;
        error_code rec;
        while (total < size) {
            total += tls.read_some_now(asio::buffer(buf + total, size - total), drained, rec);
            if (rec || drained) break;
        }
        if (rec == asio::error::would_block) rec = {};
        // A full buffer may have left records in the stream: they are read before any wait.
        if (total == size) drained = false;
        if (total == before) {
            // The library reads what is held and then meets the same error.
            if (rec) co_return co_await handBack(0, rec);
            continue;
        }
        // A read error met after some bytes (rec) comes after them, wherever the stream goes.
        std::size_t pos = 0;
        bool waited = false;
        for (;;) {
            const auto step = reader.parse({buf + pos, total - pos}, pieces);
            pos += step.used;
            if (step.stop == FrameReader::Stop::More) break;
            if (step.stop == FrameReader::Stop::Handover) co_return co_await handBack(pos, rec);
            if (!pieces.empty()) {
                if (auto wec = co_await writeGathered(s.sock, buf, pieces, bufs, waited))
                    co_return failed(pos, wec, rec);
            }
            const websocket::ping_data payload(reinterpret_cast<const char *>(step.ping.data()),
                                               step.ping.size());
            waited = true;
            if (auto [pec] = co_await s.ws.async_pong(payload, asTuple); pec) co_return failed(pos, pec, rec);
        }
        if (rec) co_return co_await handBack(pos, rec);
        if (!pieces.empty()) {
            if (auto wec = co_await writeGathered(s.sock, buf, pieces, bufs, waited))
                co_return failed(pos, wec, rec);
        }
        total -= pos;
        std::memmove(buf, buf + pos, total);
        // After a wait more may have come: it is read before the next wait.
        if (waited) drained = false;
    }
}

// Browser to proxy, from the end of the setup on; `given` payload bytes were read before.
// The library reads until it holds nothing it has not handed out (at once, usually), then
// the bridge's own reader takes over and keeps reading unless it hands a frame back.
asio::awaitable<error_code> browserToProxy(Session &s, std::uint64_t given) {
    TlsStream &tls = s.ws.next_layer();
    FrameFollower follower;
    bool following = true;
    const auto caughtUp = [&](std::uint64_t payload) {
        if (!following || tls.copyLost()) return false;
        auto &copy = tls.copied();
        const auto k = follower.consume(copy, payload);
        if (!k) {
            // Never expected; the library then simply keeps reading.
            following = false;
            tls.stopCopy();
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
        tls.stopCopy();
        auto [ec, back] = co_await ownReads(s);
        if (!back) co_return ec;
        // What goes back to the library ends the session (a text, close or refused frame, or
        // the stream's end): the proxy has had all that it gets.
        s.ending();
        skip = *back;
        ours = false;
    }
}

// Steps after the upgrade up to the end of the browser-to-proxy loop. Returning leaves
// the closing to the caller.
asio::awaitable<void> bridge(std::shared_ptr<Session> s, const Exchange &ex, const std::string &tag) {
    if (auto ec = co_await connectProxy(s->sock)) {
        counters::pmHandshake(false);
        s->closeSock();
        s->ws.text(true);
        static constexpr std::string_view msg = "Unable to connect to proxy";
        co_await s->ws.async_write(asio::buffer(msg.data(), msg.size()), asTuple);
        logln(LtError, tag, "Unable to connect to proxy on", settings.connectHost);
        co_await s->close(closeBadGateway, "Unable to connect to proxy");
        co_return;
    }

    error_code hec;
    std::uint64_t given = 0;  // payload bytes the library has handed out
    {
        BrowserDeadline wait(s, "no qvopm handshake");
        auto [request, rec] = co_await readBinary(s->ws);
        given = request.size();
        hec = wait.result(rec);
        wait.disarm();
        if (!hec) hec = co_await answerRequest(s->ws, s->sock, request);
    }
    counters::pmHandshake(!hec);
    if (hec) {
        logln(LtInfo, tag, hec);
        co_await s->close(closeBadGateway, "no qvopm handshake");
        co_return;
    }
    logln(LtDebug, tag, "Switching from pm to X11 mode");

    // Gather the connection setup from as many messages as it takes.
    Bytes head;
    auto gather = [&](std::size_t want) -> asio::awaitable<error_code> {
        while (head.size() < want) {
            auto [msg, ec] = co_await readBinary(s->ws);
            if (ec) co_return ec;
            head.insert(head.end(), msg.begin(), msg.end());
        }
        co_return error_code{};
    };
    BrowserDeadline setupWait(s, "read error");
    if (auto ec = setupWait.result(co_await gather(12))) {
        logln(LtInfo, tag, ec);
        co_await s->close(closeBadGateway, "read error");
        co_return;
    }
    ByteOrder ord{};
    const auto setupLength = x11SetupLength(head, ord);
    if (!setupLength) {
        logln(LtInfo, tag, "error parsing X11 connection");
        co_await s->close(closeBadGateway, "error parsing X11 connection");
        co_return;
    }
    const std::size_t needed = *setupLength;
    if (auto ec = setupWait.result(co_await gather(needed))) {
        logln(LtInfo, tag, ec);
        co_await s->close(closeBadGateway, "read error");
        co_return;
    }
    setupWait.disarm();

    // The setup block, the client-address request and whatever followed the block, in
    // that order, in one write.
    const auto addrReq = clientAddrRequest(clientAddr(ex.req, ex.remote), ord);
    const std::array<asio::const_buffer, 3> out{asio::buffer(head.data(), needed), asio::buffer(addrReq),
                                                asio::buffer(head.data() + needed, head.size() - needed)};
    if (auto [ec, n] = co_await asio::async_write(s->sock, out, asTuple); ec) {
        logln(LtInfo, tag, ec);
        co_await s->close(closeBadGateway, "write error");
        co_return;
    }
    counters::bridged(counters::Direction::ToProxy, head.size() - needed);
    given += head.size();
    head = Bytes();
    if (error_code ec; s->sock.non_blocking(true, ec), ec) {
        logln(LtInfo, tag, ec);
        co_await s->close(closeBadGateway, "write error");
        co_return;
    }

    asio::co_spawn(s->ex, xToWeb(s, ord, tag + "W", GroupTicket()), asio::detached);

    // Browser to proxy: each message's bytes as they arrive; boundaries are not kept.
    const std::string tagR = tag + "R";
    error_code ec = co_await browserToProxy(*s, given);
    if (s->badCloseCode())
        ec = websocket::error::bad_close_code;
    else if (s->dropped())
        ec = make_error_code(AdaptorErr::BrowserTimeout);
    logln(LtInfo, tagR, ec);
}

// The session from the upgrade on.
asio::awaitable<void> session(std::shared_ptr<Session> s, const Exchange &ex, std::string tag) {
    std::optional<std::chrono::steady_clock::time_point> opened;
    try {
        const bool sub = offersSubprotocol(ex.req, "qvo12");
        s->ws.set_option(websocket::stream_base::decorator([sub](websocket::response_type &res) {
            res.set(http::field::date, dateNow());
            if (sub) res.set(http::field::sec_websocket_protocol, "qvo12");
            counters::httpResponse(res.result_int());
        }));
        websocket::permessage_deflate pmd;
        pmd.server_enable = false;
        pmd.client_enable = false;
        s->ws.set_option(pmd);
        s->ws.read_message_max(maxBrowserMessage);
        s->ws.control_callback([raw = s.get()](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) raw->closeFrameRead();
        });
        // One frame per message: the browser gets each unit run exactly as cut.
        s->ws.auto_fragment(false);

        if (auto [ec] = co_await s->ws.async_accept(ex.req, asTuple); ec) {
            logln(LtInfo, tag, ec);
            co_return;
        }
        opened = std::chrono::steady_clock::now();
        counters::sessionOpened();
        // What the library reads from now on is followed, so that the bridge can take over.
        s->ws.next_layer().startCopy(copyLimit);
        error_code ig;
        beast::get_lowest_layer(s->ws).socket().set_option(tcp::no_delay(true), ig);
        keepAlive(beast::get_lowest_layer(s->ws).socket());
        s->ws.binary(true);

        co_await bridge(s, ex, tag);
    } catch (...) {
        logPanic(tag, std::current_exception());
    }
    // Returning closes the proxy connection, then the WebSocket.
    s->closeSock();
    try {
        co_await s->close(closeNormal, "");
    } catch (...) {
        logPanic(tag, std::current_exception());
    }
    if (opened) counters::sessionClosed(s->closeCode(), std::chrono::steady_clock::now() - *opened);
}

}  // namespace

asio::awaitable<Reply> bridgeWebSocket(Exchange &ex) {
    GroupTicket ticket;
    const std::uint64_t wsNum = ++websockNum;
    const std::string tag = "[" + std::to_string(wsNum) + "]";
    bool taken = false;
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

        TlsStream tls = ex.takeStream();
        taken = true;
        // A session has no deadline; the request's read time-out ends here.
        beast::get_lowest_layer(tls).expires_never();
        // The handler already runs on the connection's context, where the session stays.
        co_await session(std::make_shared<Session>(std::move(tls)), ex, tag);
    } catch (...) {
        logPanic(tag, std::current_exception());
    }
    if (!taken) co_return textAnswer(ex, http::status::internal_server_error, "Internal Server Error\n");
    co_return std::nullopt;
}

}  // namespace qvo
