#include "session/pm_handshake.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "errors.h"
#include "log.h"
#include "pmsg.h"
#include "settings.h"

namespace qvo {
namespace {

using node::get_be32;
using node::kPmsgHdrSize;
using node::PMsgHdr;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

std::uint32_t freshReqId() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<std::uint32_t>(gen());
}

// The TLS client context for the Proxy Manager, built once: TLS 1.3 only, and the only
// certificate accepted is the node's own, compared byte for byte (no CA store involved).
class PmTlsClient {
public:
    PmTlsClient() : ctx_(ssl::context::tls_client) {
        loadNodeCert();
        SSL_CTX *c = ctx_.native_handle();
        SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(c, &PmTlsClient::verifyLeaf, this);
    }
    ssl::context &context() { return ctx_; }

private:
    void loadNodeCert() {
        std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(settings.cert.c_str(), "r"),
                                                           &std::fclose);
        if (!f) return;
        std::unique_ptr<X509, void (*)(X509 *)> x(PEM_read_X509(f.get(), nullptr, nullptr, nullptr),
                                                  &X509_free);
        ERR_clear_error();
        if (!x) return;
        unsigned char *der = nullptr;
        int n = i2d_X509(x.get(), &der);
        if (n > 0) nodeDer_.assign(der, der + n);
        OPENSSL_free(der);
    }

    // Replaces chain building: the peer's leaf must be the node certificate.
    static int verifyLeaf(X509_STORE_CTX *store, void *arg) {
        const auto *self = static_cast<const PmTlsClient *>(arg);
        X509 *leaf = X509_STORE_CTX_get0_cert(store);
        unsigned char *der = nullptr;
        int n = leaf ? i2d_X509(leaf, &der) : -1;
        bool same = n > 0 && !self->nodeDer_.empty() &&
                    static_cast<std::size_t>(n) == self->nodeDer_.size() &&
                    std::memcmp(der, self->nodeDer_.data(), self->nodeDer_.size()) == 0;
        OPENSSL_free(der);
        if (!same) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return same ? 1 : 0;
    }

    ssl::context ctx_;
    Bytes nodeDer_;
};

PmTlsClient &pmTlsClient() {
    static PmTlsClient client;
    return client;
}

// Bounds the exchange: when the time is up the socket is shut down, which ends whatever
// read or write is waiting on it. finish() disarms it; after finish() the descriptor is
// never touched again, so the caller may close it.
class ExchangeDeadline : public std::enable_shared_from_this<ExchangeDeadline> {
public:
    ExchangeDeadline(tcp::socket &s) : timer_(s.get_executor()), fd_(s.native_handle()) {}

    void arm(std::chrono::steady_clock::duration limit) {
        timer_.expires_after(limit);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec) return;
            std::lock_guard lock(self->mu_);
            if (self->finished_) return;
            self->expired_ = true;
            ::shutdown(self->fd_, SHUT_RDWR);
        });
    }

    // True when the time ran out first.
    bool finish() {
        std::lock_guard lock(mu_);
        if (!finished_) {
            finished_ = true;
            timer_.cancel();
        }
        return expired_;
    }

private:
    asio::steady_timer timer_;
    int fd_;
    std::mutex mu_;
    bool finished_ = false;
    bool expired_ = false;
};

asio::awaitable<std::pair<Bytes, error_code>> shake(tcp::socket &pm, std::span<const std::uint8_t> req) {
    std::array<std::uint8_t, kPmsgHdrSize> start{};
    const std::uint32_t id = freshReqId();
    PMsgHdr{{node::kPmsgMagic0, node::kPmsgRequest},
            node::voredRequestStartSSL,
            0,
            id,
            std::uint32_t{kPmsgHdrSize}}
        .encode(start);
    auto [wec, wn] = co_await asio::async_write(pm, asio::buffer(start), asTuple);
    if (wec) co_return std::pair{Bytes{}, wec};

    auto [msg, rec] = co_await voredRecvReply(pm);
    if (rec) co_return std::pair{Bytes{}, rec};
    if (msg.Opcode != node::voredSuccess) co_return std::pair{Bytes{}, errVoredSSLRefused};
    if (msg.Id != id) co_return std::pair{Bytes{}, errVoredIdMismatch};

    // The TLS layer borrows the socket. Its engine reads only what the peer has sent,
    // and the Proxy Manager sends nothing after its reply until our first plain write,
    // so dropping the layer afterwards leaves pm at the right byte.
    ssl::stream<tcp::socket &> tls(pm, pmTlsClient().context());
    SSL_set_connect_state(tls.native_handle());

    auto [tec, tn] = co_await asio::async_write(tls, asio::buffer(req.data(), req.size()), asTuple);
    if (tec) co_return std::pair{Bytes{}, tec};

    Bytes reply(kPmsgHdrSize);
    auto [hec, hn] = co_await asio::async_read(tls, asio::buffer(reply), asTuple);
    if (hec) co_return std::pair{Bytes{}, hec};
    // A Len below 12 wraps to a huge count and is refused with the large ones.
    const std::uint32_t extra = get_be32(&reply[8]) - static_cast<std::uint32_t>(kPmsgHdrSize);
    if (extra > voredReplyLimit) co_return std::pair{Bytes{}, errVoredLargeReply};
    if (extra > 0) {
        reply.resize(kPmsgHdrSize + extra);
        auto [cec, cn] =
            co_await asio::async_read(tls, asio::buffer(reply.data() + kPmsgHdrSize, extra), asTuple);
        if (cec) co_return std::pair{Bytes{}, cec};
    }
    // Leaving without a closing alert: the connection goes on without TLS.
    co_return std::pair{std::move(reply), error_code{}};
}

}  // namespace

asio::awaitable<std::pair<Bytes, error_code>> readBinary(WsStream &ws) {
    logTrace();
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, asTuple);
    if (ec) co_return std::pair{Bytes{}, ec};
    if (!ws.got_binary()) co_return std::pair{Bytes{}, errNonBinaryError};
    const auto *p = static_cast<const std::uint8_t *>(buf.cdata().data());
    co_return std::pair{Bytes(p, p + buf.size()), error_code{}};
}

bool voredValidateRequest(std::span<const std::uint8_t> b) {
    logTrace();
    return b.size() >= kPmsgHdrSize && b[0] == node::kPmsgMagic0 && b[1] == node::kPmsgRequest &&
           b[2] == node::voredRequestProxySocket && get_be32(&b[8]) == b.size();
}

Bytes voredFakeProxySocketReply(std::span<const std::uint8_t> req) {
    logTrace();
    Bytes out{0x54, 0x50, node::voredSuccess, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x0D, 0x00};
    if (req.size() >= 8) std::memcpy(&out[4], &req[4], 4);
    return out;
}

asio::awaitable<std::pair<Message, error_code>> voredRecvReply(tcp::socket &r) {
    logTrace();
    std::array<std::uint8_t, kPmsgHdrSize> h{};
    auto [ec, n] = co_await asio::async_read(r, asio::buffer(h), asTuple);
    if (ec) co_return std::pair{Message{}, ec};
    if (h[0] != node::kPmsgMagic0 || h[1] != node::kPmsgReply)
        co_return std::pair{Message{}, errVoredInvalidReply};
    Message m;
    m.Type = h[1];
    m.Opcode = h[2];
    m.Val = h[3];
    m.Id = get_be32(&h[4]);
    const std::uint32_t len = get_be32(&h[8]);
    if (len < kPmsgHdrSize) co_return std::pair{std::move(m), errVoredInvalidReply};
    if (len - kPmsgHdrSize > voredReplyLimit) co_return std::pair{std::move(m), errVoredLargeReply};
    m.Contents.resize(len - kPmsgHdrSize);
    auto [cec, cn] = co_await asio::async_read(r, asio::buffer(m.Contents), asTuple);
    m.Contents.resize(cn);
    co_return std::pair{std::move(m), cec};
}

asio::awaitable<std::pair<Bytes, error_code>> voredShake(tcp::socket &pm, std::span<const std::uint8_t> req,
                                                         std::chrono::steady_clock::duration limit) {
    logTrace();
    auto deadline = std::make_shared<ExchangeDeadline>(pm);
    // Disarmed however the exchange ends, also when the frame is destroyed mid-way.
    struct Disarm {
        std::shared_ptr<ExchangeDeadline> d;
        ~Disarm() { d->finish(); }
    } disarm{deadline};
    deadline->arm(limit);
    auto result = co_await shake(pm, req);
    if (deadline->finish()) co_return std::pair{Bytes{}, make_error_code(AdaptorErr::VoredTimeout)};
    co_return result;
}

asio::awaitable<error_code> handshake(WsStream &ws, tcp::socket &sock) {
    logTrace();
    auto [msg, err] = co_await readBinary(ws);
    if (err) co_return err;
    co_return co_await answerRequest(ws, sock, msg);
}

asio::awaitable<error_code> answerRequest(WsStream &ws, tcp::socket &sock, const Bytes &msg) {
    if (!voredValidateRequest(msg)) co_return errBadRequest;
    Bytes reply;
    if (settings.standalone) {
        reply = voredFakeProxySocketReply(msg);
    } else {
        auto [r, serr] = co_await voredShake(sock, msg);
        if (serr) co_return serr;
        reply = std::move(r);
    }
    ws.binary(true);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(reply), asTuple);
    co_return wec;
}

}  // namespace qvo
