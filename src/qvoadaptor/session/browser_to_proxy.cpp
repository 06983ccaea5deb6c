// Browser to proxy: the payloads of the browser's binary messages copied to the proxy as one
// byte stream, read by the library as long as it holds bytes it has not handed out, then by
// the bridge's own reader.
#include <algorithm>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "counters.h"
#include "errors.h"
#include "session/session.h"
#include "session/ws_frames.h"

namespace qvo::session {
namespace {

// The proxy-bound bytes of one browser read, gathered into one write. `waited` is set when
// it had to wait for the proxy.
asio::awaitable<error_code> writeGathered(Session &s, std::vector<std::span<const std::uint8_t>> &pieces,
                                          std::vector<asio::const_buffer> &bufs, bool &waited) {
    tcp::socket &sock = s.sock;
    bufs.clear();
    for (const auto &p : pieces) bufs.emplace_back(p.data(), p.size());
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
        if (ec) {
            s.proxyEnded(ec, "proxy write error");
            co_return ec;
        }
        s.carried(counters::Direction::ToProxy, n);
        while (n > 0) {
            const std::size_t k = std::min(n, bufs[i].size());
            bufs[i] += k;
            n -= k;
            if (bufs[i].size() == 0) ++i;
        }
    }
    co_return error_code{};
}

asio::awaitable<error_code> writeAll(Session &s, asio::const_buffer b) {
    while (b.size() > 0) {
        error_code ec;
        const std::size_t n = s.sock.write_some(b, ec);
        if (ec == asio::error::would_block) {
            if (auto [wec] = co_await s.sock.async_wait(tcp::socket::wait_write, asTuple); wec) co_return wec;
            continue;
        }
        if (ec) {
            s.proxyEnded(ec, "proxy write error");
            co_return ec;
        }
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
            if (auto wec = co_await writeAll(s, asio::buffer(storage.get() + drop, n - drop)))
                co_return std::pair{wec, false};
            s.carried(counters::Direction::ToProxy, n - drop);
        }
        if (caughtUp(n)) co_return std::pair{error_code{}, true};
    }
}

// The bridge's own reader of the browser (see session/ws_frames.h): frames parsed and
// unmasked in place, one write to the proxy for all that each wake-up brought, the part of
// a frame that came included. Hand-written rather than the library's reads because the
// library hands out one frame at a time through its own buffer: browser to proxy, one
// session went from 456 to 617 MB/s, and from 527 to 854 MB per CPU-second of the bridge
// (bench set bridge, figure sink1: bench/README.md).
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
        co_return co_await writeGathered(s_, pieces_, bufs_, waited);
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
            if (s_.goingAway) co_return failed(0, asio::error::operation_aborted, {});
            if (auto [wec] = co_await browser_.async_wait(tcp::socket::wait_read, asTuple); wec) {
                if (s_.goingAway) co_return failed(0, wec, {});
                co_return co_await handBack(0, wec);
            }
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

}  // namespace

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
        s.ownReading = true;
        auto [ec, back] = co_await reader.run();
        s.ownReading = false;
        if (!back) co_return ec;
        // What goes back to the library ends the session (a text, close or refused frame, or
        // the stream's end): the proxy has had all that it gets.
        s.ending();
        skip = *back;
        ours = false;
    }
}

}  // namespace qvo::session
