// The server side of the browsers' TLS stream fed whatever a peer sends: the bytes of the
// input arrive through a real socket pair, then the peer's end of sending. The handshake
// and the reads that follow must end with an error (a peer that never read our answer
// cannot complete a handshake), never hang, crash or leak.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "server/net.h"
#include "server/tls_context.h"
#include "server/tls_stream.h"

namespace {

namespace asio = qvo::asio;

void check(bool ok) {
    if (!ok) std::abort();
}

// The server's context with a throw-away self-signed key, made once per process.
qvo::ssl::context &serverContext() {
    static qvo::ssl::context ctx = [] {
        qvo::ssl::context c = qvo::secureSuite();
        std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        std::unique_ptr<X509, void (*)(X509 *)> x(X509_new(), &X509_free);
        check(key && x);
        X509_set_version(x.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
        X509_NAME *name = X509_get_subject_name(x.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
        X509_set_issuer_name(x.get(), name);
        X509_set_pubkey(x.get(), key.get());
        check(X509_sign(x.get(), key.get(), EVP_sha256()) > 0);
        check(SSL_CTX_use_certificate(c.native_handle(), x.get()) == 1);
        check(SSL_CTX_use_PrivateKey(c.native_handle(), key.get()) == 1);
        return c;
    }();
    return ctx;
}

// Handshake, then reads until an error, then the closing exchange. Plain completion
// handlers: the run is driven from outside any coroutine.
struct Server {
    qvo::TlsStream &s;
    bool handshaken = false;
    bool ended = false;
    char buf[4096]{};

    void start() {
        s.async_handshake(qvo::ssl::stream_base::server, [this](qvo::error_code ec) {
            handshaken = !ec;
            if (ec) {
                ended = true;
                return;
            }
            read();
        });
    }
    void read() {
        s.async_read_some(asio::buffer(buf), [this](qvo::error_code ec, std::size_t) {
            if (!ec) return read();
            s.async_shutdown([this](qvo::error_code) { ended = true; });
        });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static asio::io_context ioc;
    auto &ctx = serverContext();
    int sv[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    if (size > 0) check(::send(sv[1], data, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno == EAGAIN);
    ::shutdown(sv[1], SHUT_WR);

    bool handshaken = false, ended = false;
    {
        qvo::tcp::socket sock(ioc);
        sock.assign(qvo::tcp::v4(), sv[0]);
        qvo::TlsStream s(qvo::beast::tcp_stream(std::move(sock)), ctx);
        Server server{s};
        server.start();
        ioc.restart();
        ioc.run();
        handshaken = server.handshaken;
        ended = server.ended;
    }
    ::close(sv[1]);
    check(ended && !handshaken);
    return 0;
}
