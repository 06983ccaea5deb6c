// TLS over a TCP stream, for the browser connections.
//
// The records a write produces are gathered and leave in one socket write, however many
// there are, where a stream built on a fixed record-sized transfer buffer makes one
// system call per record: a 64 KiB message costs one send instead of five. The library's
// own buffers are released between records, so an idle connection holds little besides
// its input buffer.
//
// Like any asio stream it allows one read and one write at a time, both on the
// connection's context (see http_server.h).
// Output the library makes while reading (an alert refusing a renegotiation, a fatal alert,
// a key update) leaves at once, or right behind a write in progress: the peer may be
// waiting for it, and no write of ours may come.
// The peer's close_notify is answered with ours before the socket closes, if the owner
// has not shut the stream down itself (the WebSocket library drops a stream that failed).
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "c_handle.h"

namespace qvo {

class TlsStream {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    TlsStream(next_layer_type &&next, boost::asio::ssl::context &ctx);
    TlsStream(TlsStream &&) noexcept = default;
    TlsStream &operator=(TlsStream &&) noexcept = default;
    ~TlsStream();

    executor_type get_executor() noexcept { return core_->next.get_executor(); }
    next_layer_type &next_layer() noexcept { return core_->next; }
    SSL *native_handle() noexcept { return core_->ssl.get(); }

    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token &&token) {
        core_->startHandshake(type);
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            IoOp<HandshakeAction>{core_.get(), {}}, token, core_->next);
    }

    // Sends close_notify, then reads and drops whatever the peer still sends until its own
    // close_notify or the end of the connection, so that closing the socket afterwards
    // cannot reset a connection whose last answer the peer has not read yet. The caller
    // bounds the wait (the TCP stream's expiry, or closing the socket when it is over).
    template <class Token>
    auto async_shutdown(Token &&token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            IoOp<ShutdownAction>{core_.get(), {}}, token, core_->next);
    }

    // Reads the connection's first bytes into the stream's input without taking them: the
    // handshake then starts from them. Completes with the first byte, which tells a TLS
    // ClientHello (0x16) from a plain HTTP request.
    template <class Token>
    auto async_peek_first(Token &&token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            IoOp<PeekAction>{core_.get(), {}}, token, core_->next);
    }
    // The same without waiting, where the socket is non-blocking: true with the first byte
    // when it is at hand or the socket gives it at once; false when the wait is needed.
    bool peek_first_now(std::size_t &first) {
        if (!core_->next.socket().non_blocking()) return false;
        boost::system::error_code ec;
        if (core_->inBegin == core_->inEnd && !core_->readNow(ec)) return false;
        if (core_->inBegin == core_->inEnd) return false;  // the end, or an error: the wait reports it
        first = core_->in[core_->inBegin];
        return true;
    }
    // Reads into the first buffer of the sequence that has room, as asio's own streams do.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers &buffers, Token &&token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            IoOp<ReadAction>{core_.get(), {firstWithRoom(buffers)}}, token, core_->next);
    }
    template <class MutableBuffers>
    static boost::asio::mutable_buffer firstWithRoom(const MutableBuffers &buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it)
            if (boost::asio::mutable_buffer b(*it); b.size() > 0) return b;
        return {};
    }

    // Decrypts into b what the stream already holds, without reading the socket: 0 and no
    // error when a read would have to wait. Saves a completion through the scheduler when
    // the peer's bytes came with earlier ones (a request behind the handshake's end).
    std::size_t read_now(boost::asio::mutable_buffer b, boost::system::error_code &ec) {
        ec = {};
        std::size_t n = 0;
        if (b.size() == 0 || core_->readStep(b, n, ec) == Next::Input) return 0;
        return n;
    }

    // What a read can give without waiting: records already received, then whatever one
    // non-blocking read of the socket brings. Fails with would_block when
    // nothing is at hand; `drained` is set when the socket was found empty (a read gave less
    // than it had room for, or nothing), so that a caller can wait for readability at once,
    // and never when the peer's close_notify or an error came behind the bytes returned.
    // For a reader that gathers what has arrived before passing it on; it must not be used
    // while an asynchronous read is in progress.
    std::size_t read_some_now(boost::asio::mutable_buffer b, bool &drained, boost::system::error_code &ec);
    // Whether the peer's close_notify has been read: its end is a clean one, to be answered
    // with ours (async_shutdown) before the socket closes.
    bool peer_closed() const noexcept {
        return (SSL_get_shutdown(core_->ssl.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
    }

    // Encrypts what one write takes of buffers and hands the records to the socket at once,
    // as far as it takes them without waiting: an answer the socket takes whole costs no
    // completion to wait for. Returns the bytes taken; pending() then says whether records
    // still wait for room, which async_flush() waits for. No write may be in progress.
    template <class ConstBuffers>
    std::size_t write_now(const ConstBuffers &buffers, boost::system::error_code &ec) {
        ec = {};
        const std::size_t n = core_->encrypt(buffers, ec);
        if (!ec) core_->sendNow(ec);
        return ec ? 0 : n;
    }
    bool pending() const noexcept { return !core_->out.empty(); }
    template <class Token>
    auto async_flush(Token &&token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            IoOp<FlushAction>{core_.get(), {}}, token, core_->next);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers &buffers, Token &&token) {
        // Encrypted at once: the records wait in the core's output until the socket takes them.
        boost::system::error_code ec;
        const std::size_t n = core_->encrypt(buffers, ec);
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            IoOp<WriteAction>{core_.get(), {n, ec}}, token, core_->next);
    }

private:
    enum class Next { Done, Input, Output };

    struct Core {
        Core(next_layer_type &&n, boost::asio::ssl::context &ctx);
        ~Core();

        void startHandshake(boost::asio::ssl::stream_base::handshake_type type);
        Next handshakeStep(boost::system::error_code &ec);
        Next shutdownStep(bool &sent, boost::system::error_code &ec);
        Next readStep(boost::asio::mutable_buffer b, std::size_t &n, boost::system::error_code &ec);
        // The error for an end of the connection: a clean end only after close_notify.
        boost::system::error_code endOfInput() const;

        // Encrypts as much of buffers as one write takes; pieces smaller than a record
        // are gathered first so that a message's small header shares its first record.
        template <class ConstBuffers>
        std::size_t encrypt(const ConstBuffers &buffers, boost::system::error_code &ec) {
            // One allocation for all the records of this write rather than a doubling vector.
            const std::size_t total = std::min(boost::asio::buffer_size(buffers), kMaxWrite);
            if (out.capacity() == 0) takeSpare(out);
            out.reserve(out.size() + total + (total / kRecord + 1) * kRecordOverhead);
            std::uint8_t stage[kRecord];
            std::size_t staged = 0;
            std::size_t taken = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers) && taken < kMaxWrite; ++it) {
                boost::asio::const_buffer b(*it);
                const auto *p = static_cast<const std::uint8_t *>(b.data());
                std::size_t len = std::min(b.size(), kMaxWrite - taken);
                taken += len;
                while (len > 0) {
                    if (staged == 0 && len >= kRecord) {
                        if (!sslWrite(p, len, ec)) return 0;
                        break;
                    }
                    const std::size_t k = std::min(len, kRecord - staged);
                    std::memcpy(stage + staged, p, k);
                    staged += k;
                    p += k;
                    len -= k;
                    if (staged == kRecord) {
                        if (!sslWrite(stage, staged, ec)) return 0;
                        staged = 0;
                    }
                }
            }
            if (staged > 0 && !sslWrite(stage, staged, ec)) return 0;
            return taken;
        }
        bool sslWrite(const void *p, std::size_t n, boost::system::error_code &ec);
        // Hands what reading made to the socket without waiting, unless a write is in
        // progress: that write's operation sends it when its own records are gone.
        void sendMadeWhileReading();
        // Sends out from outAt on without waiting, until it is all gone or the socket is full.
        void sendNow(boost::system::error_code &ec);

        // Ciphertext buffers are handed from connection to connection on a thread: one that
        // has sent its output, or ends, leaves its buffer for the next output of the thread,
        // in memory already touched. Fresh buffers for every connection cost page faults on
        // their first use and, freed, a heap trim (a madvise, a TLB flush) at its end. Paid
        // for, together with the peek tried at once of answeredPlainHttp, in the connection
        // set's server CPU per connection: 561 against 682 µs a full handshake and 1 KiB GET
        // (bench/README.md, connection set).
        static void takeSpare(std::vector<std::uint8_t> &v);   // v has no capacity
        static void leaveSpare(std::vector<std::uint8_t> &v);  // v is empty
        boost::system::error_code sslError(int ret) const;

        // Room for the next socket read behind the ciphertext not yet taken. The buffer
        // starts with room for one record and grows once, to kInputStreaming, the first time
        // a read fills it: the peer is streaming, and more records per read mean fewer
        // system calls. From then on a full buffer is compacted in place, never replaced.
        boost::asio::mutable_buffer inputSpace();
        void received(std::size_t got) {
            inEnd += got;
            if (inEnd == inCap && inCap < kInputStreaming) grow = true;
        }

        // The handshake's and the shutdown's I/O is tried at once, saving the posted
        // completion of an operation that would complete at once. writeNow: true when all
        // the gathered output is gone (sendNow); otherwise the rest, or the error, is for the
        // waiting write. readNow: one read of the socket without waiting into the input's
        // free space; true when input came (or the end did); false with ec clear when the
        // socket has nothing yet. `drained`, when given, is set when the socket was found
        // empty: it gave nothing, or less than there was room for.
        bool writeNow();
        bool readNow(boost::system::error_code &ec, bool *drained = nullptr);

        static int bioWrite(BIO *b, const char *data, std::size_t len, std::size_t *written);
        static int bioRead(BIO *b, char *data, std::size_t len, std::size_t *got);
        static long bioCtrl(BIO *b, int cmd, long num, void *ptr);

        static constexpr std::size_t kRecord = 16384;
        static constexpr std::size_t kMaxWrite = 256 * 1024;
        static constexpr std::size_t kRecordOverhead = 64;  // header, tag, padding, with room to spare
        static constexpr std::size_t kInput = 17 * 1024;    // one whole record with its overhead
        // A full handshake's flight with one certificate.
        static constexpr std::size_t kHandshakeOutput = 4096;
        static constexpr std::size_t kInputStreaming = 64 * 1024;

        next_layer_type next;
        node::CHandle<SSL, SSL_free> ssl;
        std::unique_ptr<std::uint8_t[]> in;  // ciphertext read, not yet taken by the library
        std::size_t inBegin = 0;
        std::size_t inEnd = 0;
        std::size_t inCap = 0;
        bool grow = false;
        bool inEof = false;
        // The library met the peer's close_notify or an error behind the plaintext a read
        // returned: the next read reports it without waiting for the socket.
        bool endAhead = false;
        std::vector<std::uint8_t> out;      // ciphertext made, not yet handed to the socket from outAt on
        std::size_t outAt = 0;              // what sendNow has sent of out; 0 while out is empty
        std::vector<std::uint8_t> sending;  // ciphertext the socket is taking
    };

    // An action says what the operation needs next; `flushes` says whether the operation
    // hands gathered output to the socket (a read does not: a write may be in progress).
    struct HandshakeAction {
        static constexpr bool flushes = true, sized = false, atOnce = true;
        Next operator()(Core &c, std::size_t &, boost::system::error_code &ec) { return c.handshakeStep(ec); }
    };
    struct ShutdownAction {
        static constexpr bool flushes = true, sized = false, atOnce = true;
        bool sent = false;
        Next operator()(Core &c, std::size_t &, boost::system::error_code &ec) {
            return c.shutdownStep(sent, ec);
        }
    };
    struct PeekAction {
        static constexpr bool flushes = false, sized = true, atOnce = false;
        Next operator()(Core &c, std::size_t &n, boost::system::error_code &) {
            if (c.inBegin == c.inEnd) return Next::Input;
            n = c.in[c.inBegin];
            return Next::Done;
        }
    };
    struct ReadAction {
        static constexpr bool flushes = false, sized = true, atOnce = false;
        boost::asio::mutable_buffer b;
        Next operator()(Core &c, std::size_t &n, boost::system::error_code &ec) {
            return c.readStep(b, n, ec);
        }
    };
    struct WriteAction {
        static constexpr bool flushes = true, sized = true, atOnce = false;
        std::size_t taken;
        boost::system::error_code failed;
        Next operator()(Core &, std::size_t &n, boost::system::error_code &ec) {
            ec = failed;
            n = failed ? 0 : taken;
            return Next::Done;
        }
    };

    struct FlushAction {
        // Called when the socket was found full: the first try is the wait.
        static constexpr bool flushes = true, sized = false, atOnce = false;
        Next operator()(Core &, std::size_t &, boost::system::error_code &) { return Next::Done; }
    };

    struct TransferAll {
        std::size_t operator()(const boost::system::error_code &ec, std::size_t) const {
            return ec ? 0 : std::numeric_limits<std::size_t>::max();
        }
    };

    // Runs an action until it is done, reading the socket when it needs input and writing
    // the gathered output first when it flushes. A result ready at once is delivered
    // through the handler's executor, never inside the initiating call.
    template <class Action>
    struct IoOp {
        IoOp(Core *core, Action a) : c(core), act(std::move(a)) {}

        Core *c;
        Action act;
        enum class Wait { None, Read, Readable, Write, Posted } wait = Wait::None;
        bool waited = false;
        bool done = false;
        bool needInput = false;  // after the output gathered so far has gone
        boost::system::error_code result;
        std::size_t n = 0;

        template <class Self>
        void operator()(Self &self, boost::system::error_code ec = {}, std::size_t got = 0) {
            switch (std::exchange(wait, Wait::None)) {
                case Wait::Posted: return finish(self, result);
                case Wait::Read:
                    if (ec == boost::asio::error::eof)
                        c->inEof = true;
                    else if (ec)
                        return finish(self, ec);
                    else
                        c->received(got);
                    break;
                case Wait::Readable:
                    if (ec) return finish(self, ec);
                    needInput = true;
                    break;
                case Wait::Write:
                    c->sending.clear();
                    c->leaveSpare(c->sending);
                    // A failed handshake's alert that cannot be sent: the handshake's error counts.
                    if (ec) return finish(self, done && result ? result : ec);
                    break;
                case Wait::None: break;
            }
            for (;;) {
                if (Action::flushes && !c->out.empty()) {
                    if constexpr (Action::atOnce) {
                        if (c->writeNow()) continue;
                    }
                    std::swap(c->out, c->sending);
                    const std::size_t from = std::exchange(c->outAt, 0);
                    wait = Wait::Write;
                    waited = true;
                    // All of it in one system call where the socket takes it, not 64 KiB at a time.
                    return boost::asio::async_write(c->next, boost::asio::buffer(c->sending) + from,
                                                    TransferAll{}, std::move(self));
                }
                if (done) break;
                if (std::exchange(needInput, false)) {
                    if (c->inEof) {
                        result = c->endOfInput();
                        done = true;
                        continue;
                    }
                    if constexpr (Action::atOnce) {
                        if (c->next.socket().non_blocking()) {
                            boost::system::error_code rec;
                            if (c->readNow(rec)) continue;  // what came, or the end, goes to the action
                            if (rec) {
                                result = rec;
                                done = true;
                                continue;
                            }
                            wait = Wait::Readable;
                            waited = true;
                            return c->next.socket().async_wait(boost::asio::socket_base::wait_read,
                                                               std::move(self));
                        }
                    }
                    wait = Wait::Read;
                    waited = true;
                    return c->next.async_read_some(c->inputSpace(), std::move(self));
                }
                const Next next = act(*c, n, result);
                done = next == Next::Done;
                needInput = next == Next::Input;
            }
            if (waited) return finish(self, result);
            wait = Wait::Posted;
            boost::asio::post(std::move(self));
        }

        template <class Self>
        void finish(Self &self, const boost::system::error_code &ec) {
            if constexpr (Action::sized)
                self.complete(ec, ec ? 0 : n);
            else
                self.complete(ec);
        }
    };

    std::unique_ptr<Core> core_;
};

// A WebSocket over TlsStream closes with close_notify, then the TCP teardown.
struct TlsTeardownOp {
    TlsStream &s;
    boost::beast::role_type role;
    int step = 0;
    boost::system::error_code first = {};

    template <class Self>
    void operator()(Self &self, boost::system::error_code ec = {}) {
        switch (step++) {
            case 0: return s.async_shutdown(std::move(self));
            case 1: {
                first = ec;
                using boost::beast::websocket::async_teardown;
                return async_teardown(role, s.next_layer(), std::move(self));
            }
            default: self.complete(first ? first : ec);
        }
    }
};

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TlsStream &stream, TeardownHandler &&handler) {
    boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(TlsTeardownOp{stream, role},
                                                                                 handler, stream);
}

}  // namespace qvo
