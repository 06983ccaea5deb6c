// The browser's stream as the WebSocket library sees it: the connection's TLS stream, plus
// what the bridge needs to take the reading over from the library and to hand it back.
//
// - startCopy()/copied(): each read's plaintext is also kept, so that the bridge can follow
//   the frames the library has read and tell when it holds nothing it has not handed out.
// - unread(): plaintext the next reads give before anything more is decrypted, then an
//   error once: how the bridge's own reader hands the rest of the stream back to the
//   library, as if the library had read it.
//
// - onTeardown(): told when the library begins to take the connection down, which it also
//   does on its own when it fails the connection inside a read, with no sign to the bridge
//   until the browser has finished the closing.
//
// Writes go straight to the TLS stream: the layer costs the proxy-to-browser direction
// nothing. Used on the connection's context only, like the TLS stream.
#pragma once

#include <algorithm>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "server/tls_stream.h"

namespace qvo {

class HandbackStream {
public:
    using next_layer_type = TlsStream;
    using executor_type = TlsStream::executor_type;

    // Arguments for the TLS stream, or the stream itself.
    template <class... Args>
    explicit HandbackStream(Args &&...args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type &next_layer() noexcept { return next_; }

    void unread(std::vector<std::uint8_t> bytes, const boost::system::error_code &after = {}) {
        back_ = std::move(bytes);
        backAt_ = 0;
        backError_ = after;
    }

    // From startCopy() on, each read's plaintext is also appended to copied(), until
    // stopCopy(). The copy is dropped, and copyLost() set, when it would pass `limit` bytes.
    void startCopy(std::size_t limit) {
        copying_ = true;
        copyLimit_ = limit;
    }
    std::vector<std::uint8_t> &copied() noexcept { return copy_; }
    bool copyLost() const noexcept { return copyLost_; }
    void stopCopy() {
        copying_ = false;
        std::vector<std::uint8_t>().swap(copy_);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers &buffers, Token &&token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp{this, TlsStream::firstWithRoom(buffers)}, token, next_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers &buffers, Token &&token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    void onTeardown(std::function<void()> f) { onTeardown_ = std::move(f); }
    void tearingDown() {
        if (onTeardown_) onTeardown_();
    }

    // TlsStream::read_some_now, what was given back first.
    std::size_t read_some_now(boost::asio::mutable_buffer b, bool &drained, boost::system::error_code &ec) {
        if (givesBack(b)) {
            drained = false;
            return takeBack(b, ec);
        }
        return next_.read_some_now(b, drained, ec);
    }

private:
    bool givesBack(boost::asio::mutable_buffer b) const {
        return b.size() > 0 && (backAt_ < back_.size() || backError_);
    }
    // What was given back comes first, then its error, on their own.
    std::size_t takeBack(boost::asio::mutable_buffer b, boost::system::error_code &ec) {
        ec = {};
        if (backAt_ == back_.size()) {
            ec = std::exchange(backError_, {});
            return 0;
        }
        const std::size_t n = std::min(b.size(), back_.size() - backAt_);
        std::memcpy(b.data(), back_.data() + backAt_, n);
        backAt_ += n;
        if (backAt_ == back_.size()) {
            std::vector<std::uint8_t>().swap(back_);
            backAt_ = 0;
        }
        copyRead(b, n);
        return n;
    }
    void copyRead(boost::asio::mutable_buffer b, std::size_t n) {
        if (!copying_) return;
        if (n > copyLimit_ - copy_.size()) {
            copying_ = false;
            copyLost_ = true;
            std::vector<std::uint8_t>().swap(copy_);
            return;
        }
        const auto *p = static_cast<const std::uint8_t *>(b.data());
        copy_.insert(copy_.end(), p, p + n);
    }

    struct ReadOp {
        HandbackStream *s;
        boost::asio::mutable_buffer b;
        enum { Start, GiveBack, Read } step = Start;

        template <class Self>
        void operator()(Self &self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (step) {
                case Start:
                    // Given-back bytes complete the read at once, but never inside the call
                    // that started it.
                    if (s->givesBack(b)) {
                        step = GiveBack;
                        return boost::asio::post(s->get_executor(), std::move(self));
                    }
                    step = Read;
                    return s->next_.async_read_some(b, std::move(self));
                case GiveBack: n = s->takeBack(b, ec); return self.complete(ec, n);
                case Read: s->copyRead(b, n); return self.complete(ec, n);
            }
        }
    };

    TlsStream next_;
    std::vector<std::uint8_t> back_;  // plaintext given back, from backAt_ on
    std::size_t backAt_ = 0;
    boost::system::error_code backError_;
    bool copying_ = false;
    bool copyLost_ = false;
    std::size_t copyLimit_ = 0;
    std::vector<std::uint8_t> copy_;
    std::function<void()> onTeardown_;
};

// A WebSocket over it closes as one over the TLS stream does.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, HandbackStream &stream, TeardownHandler &&handler) {
    stream.tearingDown();
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace qvo
