// "/qvo12": a browser's WebSocket bridged to the X11 proxy. The session task reads the
// browser and writes the proxy; xToWeb reads the proxy and writes the browser, cutting
// the stream at unit boundaries. Both run on one strand per session.
#include "session/bridge.h"

#include <malloc.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "errors.h"
#include "log.h"
#include "session/client_addr.h"
#include "session/framing.h"
#include "session/pm_handshake.h"
#include "session/upgrade.h"
#include "settings.h"

namespace qvo {

std::atomic<std::uint64_t> websockNum{0};

WaitGroup &webSockGroup() {
    static WaitGroup g;
    return g;
}

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t proxyBufSize = 16384;
constexpr std::size_t maxBrowserMessage = 32768;
constexpr std::size_t browserBufSize = maxBrowserMessage;  // a whole message at once where it has come
// A peer that never answers our close frame (or never reads) must not keep the session,
// and with it the exit sequence, waiting forever.
constexpr auto closeTimeout = std::chrono::seconds(10);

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

// What both tasks of a session share. Everything here is touched only on `strand`.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(TlsStream &&tls, asio::any_io_executor ex)
        : strand(std::move(ex)), ws(std::move(tls)), sock(strand), writeDone_(strand) {
        writeDone_.expires_at(asio::steady_timer::time_point::max());
    }

    asio::any_io_executor strand;
    WsStream ws;
    tcp::socket sock;

    // One binary message to the browser. Beast takes one write at a time, and the close
    // must not start while a write is in flight: writes are refused once closing began.
    asio::awaitable<error_code> send(std::span<const std::uint8_t> bytes) {
        if (closing_) co_return websocket::error::closed;
        writing_ = true;
        auto [ec, n] = co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), tok);
        writing_ = false;
        if (closing_) writeDone_.cancel();
        co_return ec;
    }

    // The closing handshake, after any write in flight; nothing if already closed.
    asio::awaitable<void> close(std::uint16_t code, std::string_view reason) {
        closing_ = true;
        asio::steady_timer guard(strand, closeTimeout);
        guard.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->dropBrowser();
        });
        while (writing_) co_await writeDone_.async_wait(tok);
        if (ws.is_open()) {
            websocket::close_reason cr(code);
            cr.reason.assign(reason.data(), reason.size());
            co_await ws.async_close(cr, tok);
        }
        guard.cancel();
    }

    void closeSock() {
        error_code ec;
        sock.close(ec);
    }

private:
    void dropBrowser() {
        error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
    }

    bool writing_ = false;
    bool closing_ = false;
    asio::steady_timer writeDone_;  // cancelled when a write ends while closing waits
};

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// host:port, an IPv6 host in brackets; a dual-stack socket's IPv4-mapped peer as IPv4.
std::string endpointText(const tcp::endpoint &ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    std::string host = addr.to_string();
    if (addr.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

asio::awaitable<error_code> connectProxy(tcp::socket &sock) {
    const std::string &target = settings.connectHost;
    const auto colon = target.rfind(':');
    const std::string host = colon == std::string::npos ? target : target.substr(0, colon);
    const std::string port = colon == std::string::npos ? std::string() : target.substr(colon + 1);
    tcp::resolver resolver(sock.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(host, port, tok);
    if (rec) co_return rec;
    auto [ec, ep] = co_await asio::async_connect(sock, results, tok);
    if (!ec) sock.set_option(tcp::no_delay(true), ec);
    co_return ec;
}

void logEnd(const std::string &tag, const error_code &ec, LogType lt) {
    // A unit too large is a broken stream, not an ordinary end.
    logln(ec == make_error_code(AdaptorErr::UnitTooLarge) ? LtError : lt, tag, ec);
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
        if (auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, tok); wec)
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
            if (auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, tok); wec) co_return wec;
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
    if (need > maxUnitLength - have) co_return make_error_code(AdaptorErr::UnitTooLarge);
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

// Steps after the upgrade up to the end of the browser-to-proxy loop. Returning leaves
// the closing to the caller.
asio::awaitable<void> bridge(std::shared_ptr<Session> s, const Exchange &ex, const std::string &tag) {
    if (auto ec = co_await connectProxy(s->sock)) {
        s->closeSock();
        s->ws.text(true);
        static constexpr std::string_view msg = "Unable to connect to proxy";
        co_await s->ws.async_write(asio::buffer(msg.data(), msg.size()), tok);
        logln(LtError, tag, "Unable to connect to proxy on", settings.connectHost);
        co_await s->close(closeBadGateway, "Unable to connect to proxy");
        co_return;
    }

    if (auto ec = co_await handshake(s->ws, s->sock)) {
        logln(LtInfo, tag, ec);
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
    if (auto ec = co_await gather(12)) {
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
    if (auto ec = co_await gather(needed)) {
        logln(LtInfo, tag, ec);
        co_await s->close(closeBadGateway, "read error");
        co_return;
    }

    // The setup block, the client-address request and whatever followed the block, in
    // that order, in one write.
    const auto addrReq = clientAddrRequest(clientAddr(ex.req, ex.remote), ord);
    const std::array<asio::const_buffer, 3> out{asio::buffer(head.data(), needed), asio::buffer(addrReq),
                                                asio::buffer(head.data() + needed, head.size() - needed)};
    if (auto [ec, n] = co_await asio::async_write(s->sock, out, tok); ec) {
        logln(LtInfo, tag, ec);
        co_await s->close(closeBadGateway, "write error");
        co_return;
    }
    head = Bytes();
    if (error_code ec; s->sock.non_blocking(true, ec), ec) {
        logln(LtInfo, tag, ec);
        co_await s->close(closeBadGateway, "write error");
        co_return;
    }

    asio::co_spawn(s->strand, xToWeb(s, ord, tag + "W", GroupTicket()), asio::detached);

    // Browser to proxy: each message's bytes as they arrive; boundaries are not kept.
    const std::string tagR = tag + "R";
    const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(browserBufSize);
    error_code ec;
    for (;;) {
        auto [rec, n] = co_await s->ws.async_read_some(asio::buffer(storage.get(), browserBufSize), tok);
        if (rec) {
            ec = rec;
            break;
        }
        if (s->ws.got_text()) {
            ec = errNonBinaryError;
            break;
        }
        if (n == 0) continue;
        if (auto wec = co_await writeAll(s->sock, asio::buffer(storage.get(), n))) {
            ec = wec;
            break;
        }
    }
    logln(LtInfo, tagR, ec);
}

// The session from the upgrade on, on the session's strand.
asio::awaitable<void> session(std::shared_ptr<Session> s, const Exchange &ex, std::string tag) {
    try {
        const bool sub = offersSubprotocol(ex.req, "qvo12");
        s->ws.set_option(websocket::stream_base::decorator([sub](websocket::response_type &res) {
            if (sub) res.set(http::field::sec_websocket_protocol, "qvo12");
        }));
        websocket::permessage_deflate pmd;
        pmd.server_enable = false;
        pmd.client_enable = false;
        s->ws.set_option(pmd);
        s->ws.read_message_max(maxBrowserMessage);
        // One frame per message: the browser gets each unit run exactly as cut.
        s->ws.auto_fragment(false);

        if (auto [ec] = co_await s->ws.async_accept(ex.req, tok); ec) {
            logln(LtInfo, tag, ec);
            co_return;
        }
        error_code ig;
        beast::get_lowest_layer(s->ws).socket().set_option(tcp::no_delay(true), ig);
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
}

}  // namespace

asio::awaitable<Reply> adaptor(Exchange &ex) {
    GroupTicket ticket;
    const std::uint64_t wsNum = ++websockNum;
    const std::string tag = "[" + std::to_string(wsNum) + "]";
    bool taken = false;
    try {
        logln(LtInfo, tag, "Connection accepted from", sv(ex.req[http::field::user_agent]), "on",
              endpointText(ex.remote));

        if (auto why = originRefused(ex.req)) {
            logln(LtInfo, tag, *why);
            http::response<http::string_body> res{http::status::forbidden, ex.req.version()};
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = "Forbidden\n";
            res.prepare_payload();
            co_return ex.answer(std::move(res));
        }

        TlsStream tls = ex.takeStream();
        taken = true;
        // A session has no deadline; the request's read time-out ends here.
        beast::get_lowest_layer(tls).expires_never();
        // The connection's own strand serves the session when it is one; a strand on top of
        // a strand would only add a hand-over to every completion.
        asio::any_io_executor strand = tls.get_executor();
        if (!strand.target<asio::strand<asio::io_context::executor_type>>())
            strand = asio::make_strand(strand);
        auto s = std::make_shared<Session>(std::move(tls), strand);
        co_await asio::co_spawn(strand, session(s, ex, tag), asio::use_awaitable);
    } catch (...) {
        logPanic(tag, std::current_exception());
    }
    if (!taken) {
        http::response<http::string_body> res{http::status::internal_server_error, ex.req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "Internal Server Error\n";
        res.prepare_payload();
        co_return ex.answer(std::move(res));
    }
    co_return std::nullopt;
}

}  // namespace qvo
