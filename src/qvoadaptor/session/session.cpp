// A session's life: the upgrade, the dial of the proxy, the Proxy Manager's handshake, the
// X11 setup, then the two directions, and its end, in run() alone.
#include "session/session.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstdio>
#include <variant>

#include "counters.h"
#include "errors.h"
#include "log.h"
#include "log_text.h"
#include "server/answers.h"
#include "session/client_addr.h"
#include "session/session_options.h"
#include "session/session_registry.h"
#include "session/upgrade.h"

namespace qvo::session {

GroupTicket::~GroupTicket() {
    if (live_ && webSockGroup().done()) malloc_trim(0);
}

void keepAlive(tcp::socket &sock) {
    error_code ec;
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    const int fd = sock.native_handle();
    const int idle = 60, interval = 10, count = 6;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}
namespace {

// When the process began, as near as a static can tell: part of what tells its sessions'
// ids from those of the adaptor that ran before it with the same pid.
const std::int64_t kProcessStart =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();

// 12 hex digits from the host name, the process's start and its pid: the same for all
// sessions of one process, different from any other process's on any node but by chance.
std::string processIdPrefix() {
    std::array<char, 256> host{};
    ::gethostname(host.data(), host.size() - 1);
    const std::string key =
        std::string(host.data()) + '\0' + std::to_string(kProcessStart) + '\0' + std::to_string(::getpid());
    std::uint64_t h = 14695981039346656037ULL;  // FNV-1a, then a final mix of all the bits
    for (const unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    std::array<char, 16> out{};
    std::snprintf(out.data(), out.size(), "%012llx", static_cast<unsigned long long>(h & 0xffffffffffffULL));
    return out.data();
}

std::string_view endText(counters::SessionEnd by) {
    switch (by) {
        case counters::SessionEnd::Browser: return "browser";
        case counters::SessionEnd::Adaptor: return "adaptor";
        case counters::SessionEnd::Proxy: return "proxy";
        case counters::SessionEnd::Cut: break;
    }
    return "cut";
}

asio::awaitable<error_code> dial(tcp::socket &sock) {
    const std::string &target = sessionOptions().connectHost;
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

}  // namespace

// The dial of the proxy, resolve and connect, within -conntimeout, or kDialFallback where that
// is 0: the kernel retries a connect for minutes against a full listen backlog or an address
// that drops SYNs, and meanwhile the session, its descriptors and the exit sequence would wait.
asio::awaitable<error_code> connectProxy(tcp::socket &sock) {
    using namespace asio::experimental::awaitable_operators;
    const auto given = sessionOptions().dialLimit;
    const auto limit = given > std::chrono::steady_clock::duration::zero() ? given : kDialFallback;
    // Whichever ends first cancels the other.
    asio::steady_timer deadline(sock.get_executor(), limit);
    auto first = co_await (dial(sock) || deadline.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::get<0>(first);
    co_return make_error_code(asio::error::timed_out);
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
            logln(LtInfo, tag_, "session id=" + sessionId(number()),
                  "client=" + logSafe(endpointText(ex.remote)));
            const auto registered = sessionRegistry().enter(this->ex, [self = weak_from_this()] {
                if (auto s = self.lock()) s->goAway();
            });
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
        endBy(counters::SessionEnd::Adaptor, "internal error");
    }
    browserWait_.cancel();
    closeSock();
    if (goingAway) end = Ending{kCloseGoingAway, ""};
    co_await close(end.code, end.reason);
    drop_.cancel();
    if (!opened) co_return;
    const unsigned code = closeCode();
    const auto lasted = std::chrono::steady_clock::now() - *opened;
    counters::sessionClosed(code, lasted);
    // Whatever named no cause: the browser's close frame if one came, else its connection's end.
    if (closeReceived_)
        endBy(counters::SessionEnd::Browser, "");
    else
        endBy(counters::SessionEnd::Cut, "connection cut");
    counters::sessionEnded(*by_);
    logEnded(ex, code, lasted);
}

std::string_view Session::number() const { return std::string_view(tag_).substr(1, tag_.size() - 2); }

void Session::carried(counters::Direction direction, std::uint64_t bytes) {
    if (bytes == 0) return;
    counters::bridged(direction, bytes);
    (direction == counters::Direction::ToProxy ? toProxy_ : toBrowser_) += bytes;
    if (!std::exchange(carriedAny_, true))
        counters::webSocketSetup(std::chrono::steady_clock::now() - requested_);
}

void Session::endBy(counters::SessionEnd by, std::string_view reason) {
    if (by_) return;
    by_ = by;
    if (by == counters::SessionEnd::Browser && reason.empty()) {
        // The browser's own reason, or a word for its close without one.
        const auto &r = ws.reason().reason;
        endReason_ = r.empty() ? std::string("browser closed") : std::string(r.data(), r.size());
    } else {
        endReason_ = reason;
    }
}

void Session::proxyEnded(const error_code &ec, std::string_view reason) {
    // The session's own close of the proxy connection ends a wait as aborted, a try as a
    // bad descriptor: those name no cause.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    endBy(counters::SessionEnd::Proxy, reason);
}

// One line per session at its end, for operators: the id found on the session's first line,
// then who ended it, why, how long it lasted and what it carried.
void Session::logEnded(const Exchange &ex, unsigned code, std::chrono::steady_clock::duration lasted) const {
    std::array<char, 32> seconds{};
    std::snprintf(seconds.data(), seconds.size(), "%.3f", std::chrono::duration<double>(lasted).count());
    logln(LtInfo, tag_, "session ended:", "id=" + sessionId(number()),
          "client=" + logSafe(endpointText(ex.remote)), "code=" + std::to_string(code),
          "by=" + std::string(endText(*by_)), "reason=" + logSafe(endReason_),
          "seconds=" + std::string(seconds.data()), "to_proxy=" + std::to_string(toProxy_),
          "to_browser=" + std::to_string(toBrowser_));
}

std::string sessionId(std::string_view number) {
    static const std::string prefix = processIdPrefix();
    return prefix + "-" + std::string(number);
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
    ws.next_layer().onTeardown([this] {
        tornDown_ = true;
        ending();
    });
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
        logln(LtError, tag_, "Unable to connect to proxy on", sessionOptions().connectHost);
        endBy(counters::SessionEnd::Adaptor, msg);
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
    endedBy(ec);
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
        endBy(counters::SessionEnd::Adaptor, why);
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
    carried(counters::Direction::ToProxy, head.size() - needed);
    given += head.size();
    if (error_code ec; sock.non_blocking(true, ec), ec) co_return failed(ec, "write error");
    co_return std::nullopt;
}

asio::awaitable<void> runSession(TlsStream tls, const Exchange &ex, std::string tag,
                                 std::chrono::steady_clock::time_point requested,
                                 std::shared_ptr<GroupTicket>) {
    auto session = std::make_shared<Session>(std::move(tls), std::move(tag), requested);
    co_await session->run(ex);
}

}  // namespace qvo::session
