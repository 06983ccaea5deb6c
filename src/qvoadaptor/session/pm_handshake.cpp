#include "session/pm_handshake.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <random>
#include <variant>

#include "c_handle.h"
#include "errors.h"
#include "log.h"
#include "pmsg.h"
#include "session/session_options.h"

namespace qvo {
namespace {

using node::get_be32;
using node::kPmsgHdrSize;
using node::PMsgHdr;

std::uint32_t freshReqId() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<std::uint32_t>(gen());
}

// OPENSSL_free is a macro (it passes the caller's file and line), so it needs a function of
// its own to be a deleter.
void freeDer(unsigned char *p) { OPENSSL_free(p); }
using DerBytes = node::CHandle<unsigned char, freeDer>;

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
        const node::CHandle<std::FILE, std::fclose> f(std::fopen(sessionOptions().cert.c_str(), "r"));
        if (!f) return;
        const node::CHandle<X509, X509_free> x(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
        ERR_clear_error();
        if (!x) return;
        unsigned char *der = nullptr;
        const int n = i2d_X509(x.get(), &der);
        const DerBytes owned(der);
        if (n > 0) nodeDer_.assign(der, der + n);
    }

    // Replaces chain building: the peer's leaf must be the node certificate.
    static int verifyLeaf(X509_STORE_CTX *store, void *arg) {
        const auto *self = static_cast<const PmTlsClient *>(arg);
        X509 *leaf = X509_STORE_CTX_get0_cert(store);
        unsigned char *der = nullptr;
        const int n = leaf ? i2d_X509(leaf, &der) : -1;
        const DerBytes owned(der);
        const bool same = n > 0 && !self->nodeDer_.empty() &&
                          static_cast<std::size_t>(n) == self->nodeDer_.size() &&
                          std::memcmp(der, self->nodeDer_.data(), self->nodeDer_.size()) == 0;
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

asio::awaitable<std::pair<error_code, Bytes>> shake(tcp::socket &pm, std::span<const std::uint8_t> req) {
    std::array<std::uint8_t, kPmsgHdrSize> start{};
    const std::uint32_t id = freshReqId();
    PMsgHdr{{node::kPmsgMagic0, node::kPmsgRequest},
            node::voredRequestStartSSL,
            0,
            id,
            std::uint32_t{kPmsgHdrSize}}
        .encode(start);
    auto [wec, wn] = co_await asio::async_write(pm, asio::buffer(start), asTuple);
    if (wec) co_return std::pair{wec, Bytes{}};

    auto [rec, msg] = co_await voredRecvReply(pm);
    if (rec) co_return std::pair{rec, Bytes{}};
    if (msg.Opcode != node::voredSuccess) co_return std::pair{AdaptorErr::VoredSSLRefused, Bytes{}};
    if (msg.Id != id) co_return std::pair{AdaptorErr::VoredIdMismatch, Bytes{}};

    // The TLS layer borrows the socket. Its engine reads only what the peer has sent,
    // and the Proxy Manager sends nothing after its reply until our first plain write,
    // so dropping the layer afterwards leaves pm at the right byte.
    ssl::stream<tcp::socket &> tls(pm, pmTlsClient().context());
    SSL_set_connect_state(tls.native_handle());

    auto [tec, tn] = co_await asio::async_write(tls, asio::buffer(req.data(), req.size()), asTuple);
    if (tec) co_return std::pair{tec, Bytes{}};

    Bytes reply(kPmsgHdrSize);
    auto [hec, hn] = co_await asio::async_read(tls, asio::buffer(reply), asTuple);
    if (hec) co_return std::pair{hec, Bytes{}};
    // A Len below 12 wraps to a huge count and is refused with the large ones.
    const std::uint32_t extra = get_be32(&reply[8]) - static_cast<std::uint32_t>(kPmsgHdrSize);
    if (extra > voredReplyLimit) co_return std::pair{AdaptorErr::VoredLargeReply, Bytes{}};
    if (extra > 0) {
        reply.resize(kPmsgHdrSize + extra);
        auto [cec, cn] =
            co_await asio::async_read(tls, asio::buffer(reply.data() + kPmsgHdrSize, extra), asTuple);
        if (cec) co_return std::pair{cec, Bytes{}};
    }
    // Leaving without a closing alert: the connection goes on without TLS.
    co_return std::pair{error_code{}, std::move(reply)};
}

}  // namespace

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

asio::awaitable<std::pair<error_code, Message>> voredRecvReply(tcp::socket &r) {
    logTrace();
    std::array<std::uint8_t, kPmsgHdrSize> h{};
    auto [ec, n] = co_await asio::async_read(r, asio::buffer(h), asTuple);
    if (ec) co_return std::pair{ec, Message{}};
    if (h[0] != node::kPmsgMagic0 || h[1] != node::kPmsgReply)
        co_return std::pair{AdaptorErr::VoredInvalidReply, Message{}};
    Message m;
    m.Type = h[1];
    m.Opcode = h[2];
    m.Val = h[3];
    m.Id = get_be32(&h[4]);
    const std::uint32_t len = get_be32(&h[8]);
    if (len < kPmsgHdrSize) co_return std::pair{AdaptorErr::VoredInvalidReply, std::move(m)};
    if (len - kPmsgHdrSize > voredReplyLimit) co_return std::pair{AdaptorErr::VoredLargeReply, std::move(m)};
    m.Contents.resize(len - kPmsgHdrSize);
    auto [cec, cn] = co_await asio::async_read(r, asio::buffer(m.Contents), asTuple);
    m.Contents.resize(cn);
    co_return std::pair{cec, std::move(m)};
}

asio::awaitable<std::pair<error_code, Bytes>> voredShake(tcp::socket &pm, std::span<const std::uint8_t> req,
                                                         std::chrono::steady_clock::duration limit) {
    logTrace();
    using namespace asio::experimental::awaitable_operators;
    // Whichever ends first cancels the other: a silent Proxy Manager cannot hold the session.
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    auto first = co_await (shake(pm, req) || deadline.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    error_code ignored;
    pm.shutdown(tcp::socket::shutdown_both, ignored);
    co_return std::pair{AdaptorErr::VoredTimeout, Bytes{}};
}

asio::awaitable<error_code> handshake(WsStream &ws, tcp::socket &sock) {
    logTrace();
    auto [err, msg] = co_await readBinary(ws);
    if (err) co_return err;
    co_return co_await answerRequest(ws, sock, msg);
}

asio::awaitable<error_code> answerRequest(WsStream &ws, tcp::socket &sock, const Bytes &msg) {
    if (!voredValidateRequest(msg)) co_return AdaptorErr::BadRequest;
    Bytes reply;
    if (sessionOptions().standalone) {
        reply = voredFakeProxySocketReply(msg);
    } else {
        auto [serr, r] = co_await voredShake(sock, msg);
        if (serr) co_return serr;
        reply = std::move(r);
    }
    ws.binary(true);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(reply), asTuple);
    co_return wec;
}

}  // namespace qvo
