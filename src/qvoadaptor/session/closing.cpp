// How a session ends: the closing handshake, the browser's close frame, and the bounds on
// every wait for the browser once the end began.
//
// The library serialises its close with the write in flight: a close started while xToWeb
// is inside send() waits in the library for that write's end (its write block) and is sent
// before any later write, so the close needs no word from the writer. What the session
// keeps to itself is that no message is written once the closing began (closing_), and
// that it starts the closing handshake at most once.
#include <boost/beast/websocket/rfc6455.hpp>

#include "errors.h"
#include "log.h"
#include "session/session.h"
#include "session/upgrade.h"

namespace qvo::session {
namespace {

// The library's own errors: what it refused in the browser's frames, never a transport's.
const boost::system::error_category &wsErrors() {
    return make_error_code(websocket::error::closed).category();
}

}  // namespace

void Session::closeSock() {
    error_code ec;
    sock.close(ec);
}

// The proxy has had all that it gets and is closed now, and the browser is dropped if it
// takes longer than closeWait for its part of the closing (its close frame, close_notify,
// TCP close).
void Session::ending() {
    closeSock();
    dropLater();
}

void Session::goAway() {
    goingAway = true;
    endBy(counters::SessionEnd::Adaptor, "going away");
    closeSock();
    error_code ig;
    if (ownReading)
        beast::get_lowest_layer(ws).socket().cancel(ig);
    else
        closeBesideRead(kCloseGoingAway, "");
}

// A step before bridging failed: logged, and the browser gets 1014 with the reason.
// A browser whose connection ended in the middle (no close frame, no time-out) cut it.
Ending Session::failed(const error_code &ec, std::string_view reason) {
    logln(LtInfo, tag_, ec);
    if (!waitExpired_ && !closeReceived_ && !ws.is_open() && ec.category() != wsErrors())
        endBy(counters::SessionEnd::Cut, "connection cut");
    endBy(counters::SessionEnd::Adaptor, waitExpired_ ? std::string_view("time-out") : reason);
    return {closeBadGateway, reason};
}

// Who ended the session, from the error that ended browser-to-proxy, where nothing before
// named it: the adaptor for what it refused or gave up on, else the browser's connection.
void Session::endedBy(const error_code &ec) {
    using counters::SessionEnd;
    if (closeReceived_) return endBy(SessionEnd::Browser, "");
    if (ec == AdaptorErr::BrowserTimeout) return endBy(SessionEnd::Adaptor, "time-out");
    if (ec == AdaptorErr::NonBinary) return endBy(SessionEnd::Adaptor, "text message");
    if (ec == websocket::error::message_too_big) return endBy(SessionEnd::Adaptor, "message too big");
    if (ec.category() == wsErrors()) return endBy(SessionEnd::Adaptor, "protocol error");
    endBy(SessionEnd::Cut, "connection cut");
}

// Bounds the wait for the browser from now on: past browserWaitLimit the closing
// handshake (1014 with reason) starts beside the pending read, which then ends, and
// waitResult() tells the time-out from the read's own error.
void Session::limitBrowserWait(std::string_view reason) {
    browserWaitReason_ = reason;
    browserWait_.set(Deadline::Clock::now() + browserWaitLimit);
}

error_code Session::waitResult(const error_code &ec) const {
    return waitExpired_ ? make_error_code(AdaptorErr::BrowserTimeout) : ec;
}

// The closing handshake, unless it began already: beside the read, which has ended by now
// and with it that close (the library finishes a close before the read it answers). Nothing
// if the WebSocket is closed already.
asio::awaitable<void> Session::close(std::uint16_t code, std::string_view reason) {
    dropLater();
    if (std::exchange(closing_, true) || !ws.is_open()) co_return;
    websocket::close_reason cr(code);
    cr.reason.assign(reason.data(), reason.size());
    auto [ec] = co_await ws.async_close(cr, asTuple);
    closeAnswered(ec);
}

// The library tears the connection down once the browser's answer to our close frame has
// come (or once it refused what came): an error of that teardown (a browser that drops TCP
// without TLS's close_notify) does not unsay the close frame that came before it. Nor does
// the library's refusal of the frame's code (it refuses 1014, which a browser echoes after
// our 1014) or reason: it has read the code by then, and that is what the browser said.
void Session::closeAnswered(const error_code &ec) {
    const bool frameRead = ec.category() != wsErrors() || ec == websocket::error::bad_close_code ||
                           ec == websocket::error::bad_close_payload;
    if (!ec || (tornDown_ && frameRead)) closeReceived_ = true;
}

// The closing handshake started while a read is pending, which then ends with the
// browser's answer to the close, or when a browser that never answers is dropped. A write
// may be in flight (xToWeb's, when a browser's bad close code comes during bridging): the
// library sends the close frame once it is done.
void Session::closeBesideRead(std::uint16_t code, std::string_view reason) {
    if (closing_) return;
    closing_ = true;
    dropLater();
    websocket::close_reason cr(code);
    cr.reason.assign(reason.data(), reason.size());
    ws.async_close(cr, [self = shared_from_this()](error_code ec) { self->closeAnswered(ec); });
}

// Called when the browser's close frame has been read, before the library answers it: the
// session ends, and a close code no endpoint may send fails the connection with 1002
// rather than being echoed. The read in progress then ends with an error, which the
// session reports as bad_close_code.
void Session::closeFrameRead() {
    closeReceived_ = true;
    ending();
    if (validCloseCode(ws.reason().code) || closing_) return endBy(counters::SessionEnd::Browser, "");
    endBy(counters::SessionEnd::Adaptor, "bad close code");
    badClose_ = true;
    closeBesideRead(websocket::close_code::protocol_error, "");
}

// The code of the browser's close frame, as a browser reports ours: 1005 for a frame
// without one, 1006 when no frame came.
unsigned Session::closeCode() const {
    if (!closeReceived_) return 1006;
    return ws.reason().code == websocket::close_code::none ? 1005 : ws.reason().code;
}

// Once, from the first sign of the end: past closeWait the browser's connection is dropped.
void Session::dropLater() {
    if (dropArmed_) return;
    dropArmed_ = true;
    drop_.set(Deadline::Clock::now() + closeWait);
}

}  // namespace qvo::session
