// Proxy to browser: the proxy's byte stream read and cut into binary messages at protocol
// unit boundaries (the setup reply, X11 replies and errors, then Kelvo units), so that no
// message ends inside a unit.
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "counters.h"
#include "errors.h"
#include "log.h"
#include "session/framing.h"
#include "session/session.h"

namespace qvo::session {

// One binary message to the browser, refused once the closing handshake began. A close
// started meanwhile waits in the library for this write's end (see closing.cpp).
asio::awaitable<error_code> Session::send(std::span<const std::uint8_t> bytes) {
    if (closing_) co_return websocket::error::closed;
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), asTuple);
    carried(counters::Direction::ToBrowser, n);
    co_return ec;
}

namespace {

void logEnd(Session &s, const std::string &tag, const error_code &ec, LogType lt) {
    // A unit too large is a broken stream, not an ordinary end: the adaptor ends it.
    if (ec == AdaptorErr::UnitTooLarge) s.endBy(counters::SessionEnd::Adaptor, "unit too large");
    logln(ec == AdaptorErr::UnitTooLarge ? LtError : lt, tag, ec);
}

// The proxy's stream ended, or failed, where a read of it was due.
void proxyGone(Session &s, const error_code &ec) {
    s.proxyEnded(ec, ec == asio::error::eof ? "end of stream" : "proxy read error");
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
    if (ec) {
        proxyGone(s, ec);
        co_return ec;
    }
    co_return co_await s.send(unit);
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
        proxyGone(s, ec);
        logln(LtWarn, tag, ec);
        co_return;
    }
    const std::size_t extra = 4 * std::size_t{u16(&buf[6], ord)};
    if (auto ec = co_await completeUnit(s, buf, 0, 8, extra, spill)) {
        logEnd(s, tag, ec, LtInfo);
        co_return;
    }

    // X11 errors and replies, until a unit of another kind begins the Kelvo stream: the
    // bytes held then are cut again as Kelvo units.
    bool kelvo = false;
    std::size_t held = 0;
    for (;;) {
        auto [rec, n] = co_await readSome(s.sock, asio::buffer(buf.data() + held, buf.size() - held), idle);
        if (rec) {
            proxyGone(s, rec);
            logln(kelvo ? LtInfo : LtWarn, tag, rec);
            co_return;
        }
        held += n;
        for (;;) {
            const Cut cut = kelvo ? parseKelvo(buf.first(held)) : parseReply(buf.first(held), ord);
            if (auto ec = co_await sendCut(s, buf, held, cut, spill)) {
                logEnd(s, tag, ec, LtInfo);
                co_return;
            }
            if (kelvo || held == 0 || buf[0] <= 1) break;
            logln(LtDebug, tag, "Switching from X11 to kelvo mode");
            kelvo = true;
        }
    }
}

}  // namespace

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

}  // namespace qvo::session
