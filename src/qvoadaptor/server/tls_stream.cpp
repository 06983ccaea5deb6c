#include "server/tls_stream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <stdexcept>

namespace qvo {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Spare ciphertext buffers kept per thread, and the largest one kept: room for the biggest
// write (kMaxWrite and its records' overhead), so that a page's largest answer fits.
constexpr std::size_t kSpares = 4;
constexpr std::size_t kSpareCapacity = 320 * 1024;

struct Spares {
    std::vector<std::uint8_t> v[kSpares];
    std::size_t n = 0;
};
thread_local Spares spares;

// The library reads ciphertext from, and writes it to, the core's own buffers.
BIO_METHOD *coreMethod(int (*write)(BIO *, const char *, std::size_t, std::size_t *),
                       int (*read)(BIO *, char *, std::size_t, std::size_t *),
                       long (*ctrl)(BIO *, int, long, void *)) {
    static BIO_METHOD *const method = [&] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls stream core");
        if (!m || BIO_meth_set_write_ex(m, write) != 1 || BIO_meth_set_read_ex(m, read) != 1 ||
            BIO_meth_set_ctrl(m, ctrl) != 1 || BIO_meth_set_create(m, [](BIO *b) {
                                                   BIO_set_init(b, 1);
                                                   return 1;
                                               }) != 1)
            throw std::runtime_error("cannot make the TLS stream's I/O method");
        return m;
    }();
    return method;
}

}  // namespace

int TlsStream::Core::bioWrite(BIO *b, const char *data, std::size_t len, std::size_t *written) {
    auto *c = static_cast<Core *>(BIO_get_data(b));
    const auto *p = reinterpret_cast<const std::uint8_t *>(data);  // a copy, not a per-byte conversion
    // A handshake's flight comes in several pieces: room for all of them at once.
    if (c->out.capacity() == 0) takeSpare(c->out);
    if (c->out.capacity() == 0) c->out.reserve(std::max<std::size_t>(len, kHandshakeOutput));
    c->out.insert(c->out.end(), p, p + len);
    *written = len;
    return 1;
}

int TlsStream::Core::bioRead(BIO *b, char *data, std::size_t len, std::size_t *got) {
    auto *c = static_cast<Core *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    const std::size_t avail = c->inEnd - c->inBegin;
    if (avail == 0) {
        // Never an end of file here: the operation sees the socket's end and reports it.
        BIO_set_retry_read(b);
        *got = 0;
        return 0;
    }
    const std::size_t k = std::min(len, avail);
    std::memcpy(data, c->in.get() + c->inBegin, k);
    c->inBegin += k;
    *got = k;
    return 1;
}

long TlsStream::Core::bioCtrl(BIO *b, int cmd, long, void *) {
    auto *c = static_cast<Core *>(BIO_get_data(b));
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_PENDING: return static_cast<long>(c->inEnd - c->inBegin);
        case BIO_CTRL_WPENDING: return 0;
        default: return 0;
    }
}

TlsStream::Core::Core(next_layer_type &&n, asio::ssl::context &ctx) : next(std::move(n)) {
    ssl.reset(SSL_new(ctx.native_handle()));
    BIO *bio = BIO_new(coreMethod(&Core::bioWrite, &Core::bioRead, &Core::bioCtrl));
    if (!ssl || !bio) {
        BIO_free(bio);
        throw std::runtime_error("cannot make a TLS connection");
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl.get(), bio, bio);  // the connection owns the one reference
    // An idle connection returns the library's record buffers.
    SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS);
}

TlsStream::Core::~Core() {
    // The peer closed cleanly and nobody answered: close_notify goes out before the socket
    // closes, as far as the socket takes it at once.
    if (SSL_get_shutdown(ssl.get()) == SSL_RECEIVED_SHUTDOWN && next.socket().is_open() && sending.empty()) {
        ERR_clear_error();
        if (SSL_shutdown(ssl.get()) >= 0) {
            error_code ignored;
            sendNow(ignored);
        }
        ERR_clear_error();
    }
    out.clear();
    leaveSpare(out);
    sending.clear();
    leaveSpare(sending);
}

void TlsStream::Core::takeSpare(std::vector<std::uint8_t> &v) {
    if (spares.n > 0) v.swap(spares.v[--spares.n]);
}

void TlsStream::Core::leaveSpare(std::vector<std::uint8_t> &v) {
    if (v.capacity() == 0 || v.capacity() > kSpareCapacity) return;
    if (spares.n < kSpares) {
        v.swap(spares.v[spares.n++]);
        return;
    }
    // Full: the smallest spare makes way for a bigger one, and leaves with v.
    auto *smallest = std::min_element(spares.v, spares.v + kSpares, [](const auto &a, const auto &b) {
        return a.capacity() < b.capacity();
    });
    if (smallest->capacity() < v.capacity()) v.swap(*smallest);
}

TlsStream::TlsStream(next_layer_type &&next, asio::ssl::context &ctx)
    : core_(std::make_unique<Core>(std::move(next), ctx)) {}

TlsStream::~TlsStream() = default;

void TlsStream::Core::startHandshake(asio::ssl::stream_base::handshake_type type) {
    if (type == asio::ssl::stream_base::client)
        SSL_set_connect_state(ssl.get());
    else
        SSL_set_accept_state(ssl.get());
}

error_code TlsStream::Core::sslError(int ret) const {
    const int sslErr = SSL_get_error(ssl.get(), ret);
    const auto lib = static_cast<int>(ERR_get_error());
    if (sslErr == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (sslErr == SSL_ERROR_SYSCALL && lib == 0) return asio::ssl::error::unspecified_system_error;
    if (sslErr == SSL_ERROR_SSL || sslErr == SSL_ERROR_SYSCALL) return {lib, asio::error::get_ssl_category()};
    return asio::ssl::error::unexpected_result;
}

error_code TlsStream::Core::endOfInput() const {
    if (SSL_get_shutdown(ssl.get()) & SSL_RECEIVED_SHUTDOWN) return asio::error::eof;
    return asio::ssl::error::stream_truncated;
}

asio::mutable_buffer TlsStream::Core::inputSpace() {
    if (!in || std::exchange(grow, false)) {
        const std::size_t cap = in ? kInputStreaming : kInput;
        // The one reallocation: the record-sized start buffer becomes the streaming one.
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
        if (in) std::memcpy(bigger.get(), in.get() + inBegin, inEnd - inBegin);
        inEnd -= inBegin;
        inBegin = 0;
        in = std::move(bigger);
        inCap = cap;
    }
    if (inBegin == inEnd) {
        inBegin = inEnd = 0;
    } else if (inEnd == inCap) {
        std::memmove(in.get(), in.get() + inBegin, inEnd - inBegin);
        inEnd -= inBegin;
        inBegin = 0;
    }
    return {in.get() + inEnd, inCap - inEnd};
}

bool TlsStream::Core::writeNow() {
    error_code ec;
    sendNow(ec);
    return !ec && out.empty();
}

bool TlsStream::Core::readNow(error_code &ec, bool *drained) {
    ec = {};
    const asio::mutable_buffer space = inputSpace();
    for (;;) {
        const ssize_t got = ::recv(next.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
        if (got > 0) {
            if (drained) *drained = static_cast<std::size_t>(got) < space.size();
            received(static_cast<std::size_t>(got));
            return true;
        }
        if (got == 0) {
            inEof = true;
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (drained) *drained = true;
        } else {
            ec = error_code(errno, asio::error::get_system_category());
        }
        return false;
    }
}

bool TlsStream::Core::sslWrite(const void *p, std::size_t n, error_code &ec) {
    ERR_clear_error();
    std::size_t written = 0;
    const int r = SSL_write_ex(ssl.get(), p, n, &written);
    if (r == 1) return true;
    ec = sslError(r);
    return false;
}

void TlsStream::Core::sendNow(error_code &ec) {
    if (!sending.empty()) return;  // behind a write in progress
    const int fd = next.socket().native_handle();
    while (outAt < out.size()) {
        const ssize_t n = ::send(fd, out.data() + outAt, out.size() - outAt, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            outAt += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) ec = error_code(errno, boost::system::system_category());
        return;
    }
    out.clear();
    outAt = 0;
    leaveSpare(out);
}

TlsStream::Next TlsStream::Core::handshakeStep(error_code &ec) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl.get());
    if (r == 1) return Next::Done;
    if (SSL_get_error(ssl.get(), r) == SSL_ERROR_WANT_READ) return Next::Input;
    ec = sslError(r);
    return Next::Done;
}

TlsStream::Next TlsStream::Core::readStep(asio::mutable_buffer b, std::size_t &n, error_code &ec) {
    n = 0;
    auto *p = static_cast<std::uint8_t *>(b.data());
    // As many records as the ciphertext at hand holds, up to the size asked for.
    while (n < b.size()) {
        ERR_clear_error();
        std::size_t k = 0;
        const int r = SSL_read_ex(ssl.get(), p + n, b.size() - n, &k);
        if (r == 1) {
            n += k;
            continue;
        }
        // With bytes in hand, a want-read or an error is left for the next call.
        if (n > 0) {
            endAhead = SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ;
            break;
        }
        endAhead = false;
        if (SSL_get_error(ssl.get(), r) == SSL_ERROR_WANT_READ) {
            sendMadeWhileReading();
            return Next::Input;
        }
        ec = sslError(r);
        break;
    }
    sendMadeWhileReading();
    return Next::Done;
}

void TlsStream::Core::sendMadeWhileReading() {
    if (out.empty()) return;
    error_code ignored;  // a broken connection is the next read's or write's to report
    sendNow(ignored);
}

std::size_t TlsStream::read_some_now(asio::mutable_buffer b, bool &drained, error_code &ec) {
    Core &c = *core_;
    ec = {};
    drained = false;
    for (;;) {
        std::size_t n = 0;
        if (c.readStep(b, n, ec) == Next::Done) {
            // The end met behind these bytes is the next call's to report, at once.
            if (c.endAhead) drained = false;
            return ec ? 0 : n;
        }
        if (c.inEof) {
            ec = c.endOfInput();
            return 0;
        }
        // Room for a whole record behind the part of one held, so that one read can finish it.
        if (c.in && c.inBegin > 0 && c.inCap - c.inEnd < Core::kInput) {
            std::memmove(c.in.get(), c.in.get() + c.inBegin, c.inEnd - c.inBegin);
            c.inEnd -= c.inBegin;
            c.inBegin = 0;
        }
        if (c.readNow(ec, &drained)) continue;
        if (!ec) ec = asio::error::would_block;
        return 0;
    }
}

TlsStream::Next TlsStream::Core::shutdownStep(bool &sent, error_code &ec) {
    if (!sent) {
        sent = true;
        ERR_clear_error();
        if (SSL_shutdown(ssl.get()) < 0) {
            ec = sslError(-1);
            return Next::Done;
        }
        return Next::Output;
    }
    // Whatever the peer still sends is dropped until its close_notify.
    std::uint8_t scratch[4096];
    for (;;) {
        ERR_clear_error();
        std::size_t n = 0;
        const int r = SSL_read_ex(ssl.get(), scratch, sizeof scratch, &n);
        if (r == 1) continue;
        const int e = SSL_get_error(ssl.get(), r);
        if (e == SSL_ERROR_WANT_READ) return Next::Input;
        if (e != SSL_ERROR_ZERO_RETURN) ec = sslError(r);
        return Next::Done;
    }
}

}  // namespace qvo
