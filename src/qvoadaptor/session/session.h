// Inside a "/qvo12" session, for the files of session/ that make it and no one else: the
// Session, which owns the browser's WebSocket and the proxy connection, and the parts that
// each do one job for it, as one type per role:
//   session.cpp           its life: the upgrade, the dial, the Proxy Manager's handshake, the
//                         X11 setup, then the two directions, and the end in one place (run())
//   browser_to_proxy.cpp  the browser's frames to the proxy: the library's reads, then the
//                         bridge's own reader
//   proxy_to_browser.cpp  the proxy's stream to the browser, cut at unit boundaries (xToWeb)
//   closing.cpp           how it ends: the closing handshake, the browser's close frame, and
//                         the bounds on every wait for the browser once it ends
//   bridge.cpp            the "/qvo12" handler that starts it
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "counters.h"
#include "server/deadline.h"
#include "server/exchange.h"
#include "session/bridge.h"
#include "session/framing.h"
#include "session/pm_handshake.h"
#include "session/ws_stream.h"

namespace qvo::session {

inline constexpr std::size_t proxyBufSize = 16384;
inline constexpr std::size_t maxBrowserMessage = 32768;
inline constexpr std::size_t browserBufSize = maxBrowserMessage;  // a whole message at once where it has come
// The most the library may have read and not yet handed out for the bridge to take over
// from it: far more than the setup and a few messages, and bounded against a flood of pings.
inline constexpr std::size_t copyLimit = 1024 * 1024;
// How long a browser gets, once the session is ending, to finish the closing handshake and
// close its side before its connection is dropped: one that never answers our close frame,
// never reads, or keeps its socket open after the close frames must not keep the session,
// and with it the exit sequence, waiting for ever.
inline constexpr auto closeWait = std::chrono::seconds(5);
// A browser that upgrades and then says nothing must not keep its connection, and the proxy
// connection dialled for it, for ever: the proxy-socket request and the X11 setup are each
// awaited for as long as an exchange with the Proxy Manager may take.
inline constexpr auto browserWaitLimit = voredExchangeLimit;

// The dial's limit where -conntimeout is 0 (none for the HTTP server): a dial is never unbounded.
inline constexpr std::chrono::seconds kDialFallback{10};

inline constexpr std::uint16_t closeNormal = 1000;
inline constexpr std::uint16_t closeBadGateway = 1014;
inline constexpr std::uint16_t kCloseGoingAway = 1001;

// One count of webSockGroup, held for as long as the task that owns it runs.
class GroupTicket {
public:
    GroupTicket() { webSockGroup().add(); }
    GroupTicket(GroupTicket &&o) noexcept : live_(std::exchange(o.live_, false)) {}
    GroupTicket &operator=(GroupTicket &&) = delete;
    // When the last session's task ends, the memory the sessions held goes back to the system
    // rather than staying with the allocator's per-thread arenas: without it the adaptor's
    // resident size, after the soak's sessions had closed, stood 52-75 MiB above its start
    // and grew from run to run; with it, about 7 MiB (bench set bridge, figure memory:
    // bench/README.md).
    ~GroupTicket();

private:
    bool live_ = true;
};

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
    // requested: when the upgrade request was read.
    Session(TlsStream &&tls, std::string tag, std::chrono::steady_clock::time_point requested)
        : ex(tls.get_executor()),
          ws(std::move(tls)),
          sock(ex),
          tag_(std::move(tag)),
          requested_(requested),
          browserWait_(ex,
                       [this] {
                           waitExpired_ = true;
                           endBy(counters::SessionEnd::Adaptor, "time-out");
                           closeBesideRead(closeBadGateway, browserWaitReason_);
                       }),
          drop_(ex, [this] {
              dropped_ = true;
              endBy(counters::SessionEnd::Adaptor, "time-out");
              error_code ig;
              beast::get_lowest_layer(ws).socket().close(ig);
          }) {}

    // The session from the upgrade to its end, which is here and nowhere else: the proxy
    // connection closes, then the WebSocket.
    asio::awaitable<void> run(const Exchange &ex);

    // One binary message to the browser; refused once the closing handshake began.
    asio::awaitable<error_code> send(std::span<const std::uint8_t> bytes);

    void closeSock();
    // The session ends, though the library's read may still wait for the browser's part of
    // the closing: the proxy connection closes now, the browser's is dropped past closeWait.
    void ending();

    // The drain's time is up: the proxy connection closes, and the browser gets 1001 once the
    // library reads it (the bridge's own reader, woken, hands the reading back first).
    void goAway();
    bool ownReading = false;  // the bridge's own reader has the browser
    bool goingAway = false;

    // Bytes of the session carried across the bridge, counted once per write. The first,
    // either way, ends the set-up's time.
    void carried(counters::Direction direction, std::uint64_t bytes);
    // Names who ended the session and, in a few fixed words, why: the first call wins.
    void endBy(counters::SessionEnd by, std::string_view reason);
    // The proxy connection failed (ec) in a read or write: the proxy ended the session,
    // unless the error is the session's own close of it.
    void proxyEnded(const error_code &ec, std::string_view reason);

    asio::any_io_executor ex;
    WsStream ws;
    tcp::socket sock;

private:
    void configure(const Exchange &ex);
    asio::awaitable<Ending> bridge(const Exchange &ex);
    asio::awaitable<std::pair<error_code, std::uint64_t>> pmHandshake();
    asio::awaitable<std::optional<Ending>> forwardSetup(const Exchange &ex, ByteOrder &ord,
                                                        std::uint64_t &given);
    Ending failed(const error_code &ec, std::string_view reason);

    void limitBrowserWait(std::string_view reason);
    error_code waitResult(const error_code &ec) const;
    asio::awaitable<void> close(std::uint16_t code, std::string_view reason);
    void closeBesideRead(std::uint16_t code, std::string_view reason);
    void closeFrameRead();
    unsigned closeCode() const;
    void dropLater();
    void closeAnswered(const error_code &ec);
    void endedBy(const error_code &ec);
    std::string_view number() const;
    void logEnded(const Exchange &ex, unsigned code, std::chrono::steady_clock::duration lasted) const;

    const std::string tag_;
    const std::chrono::steady_clock::time_point requested_;
    bool carriedAny_ = false;
    std::uint64_t toProxy_ = 0;
    std::uint64_t toBrowser_ = 0;
    std::optional<counters::SessionEnd> by_;
    std::string endReason_;
    bool tornDown_ = false;  // the library began to take the connection down
    bool closing_ = false;   // the closing handshake began: no message is written from then on
    bool badClose_ = false;
    bool waitExpired_ = false;
    bool dropArmed_ = false;
    bool dropped_ = false;
    bool closeReceived_ = false;
    // What the browser wait's close gives as its reason: a fixed text.
    std::string_view browserWaitReason_;
    // The session's two time limits, both cancelled before run() ends.
    Deadline browserWait_;
    Deadline drop_;
};

// Dead peers of open sessions are found within minutes, not hours.
void keepAlive(tcp::socket &sock);
// The dial of the proxy, bounded.
asio::awaitable<error_code> connectProxy(tcp::socket &sock);
// The proxy-to-browser task.
asio::awaitable<void> xToWeb(std::shared_ptr<Session> s, ByteOrder ord, std::string tag, GroupTicket);
// Browser to proxy, from the end of the setup on.
asio::awaitable<error_code> browserToProxy(Session &s, std::uint64_t given);
// A session's task, holding the handler's count of webSockGroup.
asio::awaitable<void> runSession(TlsStream tls, const Exchange &ex, std::string tag,
                                 std::chrono::steady_clock::time_point requested,
                                 std::shared_ptr<GroupTicket>);
// The session's id in the log: unique across processes and nodes, "<12 hex digits>-<number>".
std::string sessionId(std::string_view number);

}  // namespace qvo::session
