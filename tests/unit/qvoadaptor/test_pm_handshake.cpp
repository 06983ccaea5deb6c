// The Proxy Manager handshake against a Proxy Manager played by a thread: real TCP on
// loopback, real TLS 1.3 with OpenSSL on the Proxy Manager's side.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "errors.h"
#include "pm_test_support.h"
#include "pmsg.h"
#include "session/pm_handshake.h"
#include "session/session_options.h"

namespace qvo {
namespace {

using namespace std::chrono_literals;

// A function-local static, so one temporary directory is created on first use and shared by both
// certificates.
const pmtest::TempDir &certDir() {
    static pmtest::TempDir d;
    return d;
}
// The node certificate of this test process; the adaptor reads it once, at its first shake.
const pmtest::CertFiles &nodeCert() {
    // Made once per process, so every shake in this file is checked against the same certificate
    // the adaptor first read.
    static pmtest::CertFiles c = pmtest::makeCert(certDir().path(), "node");
    return c;
}

// The session options as start-up would hand them over, with the test's node certificate.
void giveOptions(bool standalone) {
    // Replaces the process-wide session options. standalone decides whether handshake answers the
    // browser itself or goes through the Proxy Manager connection.
    SessionOptions o;
    o.cert = nodeCert().cert;
    o.standalone = standalone;
    setSessionOptions(o);
}
// Made by the same helper under another name, so the adaptor must refuse it as a Proxy Manager
// certificate.
const pmtest::CertFiles &strangerCert() {
    static pmtest::CertFiles c = pmtest::makeCert(certDir().path(), "stranger");
    return c;
}

Bytes header(char kind, std::uint8_t opcode, std::uint32_t id, std::uint32_t len) {
    Bytes b(12);
    // The twelve bytes hold a magic pair of 'T' and kind, the opcode, a zero val byte, the id, and
    // the total length Len. Tests read the id at offset 4 and Len at offset 8 as big-endian
    // values.
    node::PMsgHdr{{'T', kind}, opcode, 0, id, len}.encode(std::span<std::uint8_t, 12>(b.data(), 12));
    return b;
}

Bytes withContents(Bytes h, std::size_t n, std::uint8_t fill = 0xA5) {
    // Only appends bytes; the caller's header Len must already count them. For example,
    // header(...,20) plus 8 bytes is 20 bytes in all.
    h.insert(h.end(), n, fill);
    return h;
}

// A proxy-socket request as the web client sends it.
Bytes proxyRequest(std::size_t contents = 5) {
    // Len counts the header and the contents: 12 + 5 = 17 by default.
    Bytes b =
        header('Q', node::voredRequestProxySocket, 0x01020304, static_cast<std::uint32_t>(12 + contents));
    // A nonzero val byte, so tests can see it is carried unchanged; the contents are 'a', 'b' and
    // so on.
    b[3] = 0x77;
    for (std::size_t i = 0; i < contents; ++i) b.push_back(static_cast<std::uint8_t>('a' + i));
    return b;
}

struct PmScript {
    // The StartSSL reply, given the request's id; by default success with that id.
    std::function<Bytes(std::uint32_t)> startReply = [](std::uint32_t id) { return header('P', 0, id, 12); };
    // Ends the connection right after the StartSSL reply, so TLS never starts.
    bool closeAfterStart = false;
    bool silent = false;  // after the StartSSL request, send nothing until the adaptor leaves
    const pmtest::CertFiles *cert = nullptr;  // the node certificate unless set
    Bytes reply = header('P', 0, 0x01020304, 12);
    // SIZE_MAX means the whole reply is sent; a smaller count sends that prefix, then shuts the
    // socket down.
    std::size_t replyCut = SIZE_MAX;  // close after this many reply bytes
};

// Written only by the fake Proxy Manager's thread, and read through seen(), which joins that
// thread first.
struct PmSeen {
    Bytes startSSL;
    Bytes request;
    Bytes plain;  // the first plain bytes after the reply
    bool tlsFailed = false;
};

// recv may return part of the request, so it loops. An error, a close or the 10s receive timeout
// returns false.
bool readFull(int fd, std::uint8_t *p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool sslReadFull(SSL *s, std::uint8_t *p, std::size_t n) {
    while (n > 0) {
        // SSL_read takes an int length, so each request is capped at INT_MAX.
        int r = SSL_read(s, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// One connection of the Proxy Manager's connect port, run by a thread.
class FakePm {
public:
    // Listens on a kernel-chosen loopback port and serves one connection on its own thread.
    // Throwing on setup failure keeps a test from waiting on a listener that does not work.
    explicit FakePm(PmScript script) : script_(std::move(script)) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof a;
        if (::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(lfd_, 4) != 0 ||
            ::getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &al) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakePm() {
        // Joins before closing the listening socket, so serve never polls a closed descriptor.
        if (thread_.joinable()) thread_.join();
        ::close(lfd_);
    }
    unsigned short port() const { return port_; }
    const PmSeen &seen() {
        // Joining first means the thread has finished writing seen_ before it is read.
        if (thread_.joinable()) thread_.join();
        return seen_;
    }

private:
    void serve() {
        pollfd p{lfd_, POLLIN, 0};
        // Waits up to 10s for the adaptor to connect. SO_RCVTIMEO bounds each plain recv, so a
        // stuck adaptor cannot hang the thread forever.
        if (::poll(&p, 1, 10000) != 1) return;
        int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        exchange(fd);
        ::close(fd);
    }

    void exchange(int fd) {
        seen_.startSSL.resize(12);
        // Steps run in order: the plain 12-byte StartSSL request, the scripted reply, a TLS 1.3
        // accept, the request read over TLS, the possibly cut reply, then plain bytes after TLS.
        if (!readFull(fd, seen_.startSSL.data(), 12)) return;
        if (script_.silent) {
            // Silent mode drains until the adaptor closes, so only the adaptor's own time limit
            // can end the exchange.
            std::uint8_t b;
            while (::recv(fd, &b, 1, 0) > 0) {
            }
            return;
        }
        // The reply is built from the request's id, taken big-endian at offset 4.
        Bytes start = script_.startReply(node::get_be32(&seen_.startSSL[4]));
        ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        if (script_.closeAfterStart) return;

        const pmtest::CertFiles &cert = script_.cert ? *script_.cert : nodeCert();
        std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
        SSL_CTX_use_certificate_file(ctx.get(), cert.cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx.get(), cert.key.c_str(), SSL_FILETYPE_PEM);
        std::unique_ptr<SSL, void (*)(SSL *)> ssl(SSL_new(ctx.get()), &SSL_free);
        SSL_set_fd(ssl.get(), fd);
        // A failed handshake is recorded, and the thread's OpenSSL error queue is cleared so it
        // does not leak into later calls.
        if (SSL_accept(ssl.get()) != 1) {
            seen_.tlsFailed = true;
            ERR_clear_error();
            return;
        }
        Bytes h(12);
        if (!sslReadFull(ssl.get(), h.data(), 12)) return;
        std::uint32_t len = node::get_be32(&h[8]);
        seen_.request = h;
        // Only a Len above 12 and below 1 MiB reads contents; otherwise just the header is kept,
        // so a bad Len cannot force a huge allocation.
        if (len > 12 && len < (1u << 20)) {
            seen_.request.resize(len);
            if (!sslReadFull(ssl.get(), seen_.request.data() + 12, len - 12)) return;
        }
        const Bytes &r = script_.reply;
        std::size_t n = std::min(r.size(), script_.replyCut);
        if (n > 0 && SSL_write(ssl.get(), r.data(), static_cast<int>(n)) <= 0) return;
        if (n < r.size()) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        // Leave TLS without a closing alert, as the Proxy Manager does; then plain bytes.
        ssl.reset();
        Bytes ping(4);
        if (!readFull(fd, ping.data(), ping.size())) return;
        seen_.plain = ping;
        ::send(fd, "pong", 4, MSG_NOSIGNAL);
    }

    PmScript script_;
    PmSeen seen_;
    int lfd_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

struct ShakeResult {
    Bytes reply;
    error_code ec;
    std::string after;  // what the Proxy Manager answered to a plain "ping"
};

ShakeResult shakeWith(FakePm &pm, const Bytes &req, std::chrono::steady_clock::duration limit = 30s) {
    // Reapplies the options with the current standalone flag, so the node certificate is always
    // set before a shake.
    giveOptions(sessionOptions().standalone);
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), pm.port()});
    ShakeResult out;
    bool finished = false;
    // Rethrowing an exception from the coroutine makes it surface from run_for instead of being
    // lost.
    asio::co_spawn(io, voredShake(s, req, limit), [&](std::exception_ptr e, std::pair<error_code, Bytes> r) {
        if (e) std::rethrow_exception(e);
        out.ec = r.first;
        out.reply = std::move(r.second);
        finished = true;
    });
    io.run_for(20s);
    EXPECT_TRUE(finished);
    // The plain ping is sent only after success, to show the socket is back to plain TCP with the
    // Proxy Manager on the other end.
    if (finished && !out.ec) {
        asio::write(s, asio::buffer("ping", 4));
        char buf[4];
        error_code ec;
        asio::read(s, asio::buffer(buf), ec);
        if (!ec) out.after.assign(buf, 4);
    }
    s.close();
    return out;
}

// A valid request is at least 12 bytes, has the request magic and the proxy-socket opcode, and has
// a Len equal to its real size. The val and id bytes may be anything.
TEST(VoredValidateRequest, AcceptsOnlyWellFormedProxySocketRequests) {
    Bytes good = proxyRequest();
    struct Case {
        const char *name;
        Bytes b;
        bool ok;
    };
    auto edit = [&](std::function<void(Bytes &)> f) {
        Bytes b = good;
        f(b);
        return b;
    };
    const Case cases[] = {
        {"valid", good, true},
        {"header only", header('Q', 18, 9, 12), true},
        {"any val and id", edit([](Bytes &b) { b[3] = 0xFF, b[4] = b[5] = b[6] = b[7] = 0xEE; }), true},
        {"11 bytes", Bytes(good.begin(), good.begin() + 11), false},
        {"empty", Bytes{}, false},
        {"StartSSL opcode", edit([](Bytes &b) { b[2] = 0x1B; }), false},
        {"Len one less",
         edit([](Bytes &b) { node::put_be32(&b[8], static_cast<std::uint32_t>(b.size() - 1)); }), false},
        {"Len one more",
         edit([](Bytes &b) { node::put_be32(&b[8], static_cast<std::uint32_t>(b.size() + 1)); }), false},
        {"reply magic", edit([](Bytes &b) { b[1] = 'P'; }), false},
        {"first magic byte", edit([](Bytes &b) { b[0] = 't'; }), false},
    };
    for (const auto &c : cases) EXPECT_EQ(voredValidateRequest(c.b), c.ok) << c.name;
}

TEST(VoredFakeProxySocketReply, EchoesTheRequestId) {
    Bytes req = proxyRequest();
    // The reply echoes the request's four id bytes at offset 4 and has a Len of 13: the header
    // plus one zero content byte.
    EXPECT_EQ(voredFakeProxySocketReply(req),
              (Bytes{0x54, 0x50, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x0D, 0x00}));
}

TEST(VoredShake, RelaysTheReplyThenCarriesPlainBytes) {
    // The StartSSL reply has contents, which are read and ignored.
    PmScript script;
    // The StartSSL reply's Len of 20 announces eight content bytes, which are sent and must be
    // skipped.
    script.startReply = [](std::uint32_t id) { return withContents(header('P', 0, id, 20), 8); };
    script.reply = withContents(header('P', 0, 0x01020304, 40), 28, 0x5A);
    FakePm pm(script);
    Bytes req = proxyRequest();
    ShakeResult r = shakeWith(pm, req);
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.reply, script.reply);
    EXPECT_EQ(r.after, "pong");
    const PmSeen &seen = pm.seen();
    ASSERT_EQ(seen.startSSL.size(), 12u);
    // Only the prefix and the Len of 12 are pinned, because the adaptor chooses the id that the
    // fake echoes.
    EXPECT_EQ(Bytes(seen.startSSL.begin(), seen.startSSL.begin() + 4), (Bytes{0x54, 0x51, 0x1B, 0x00}));
    EXPECT_EQ(Bytes(seen.startSSL.begin() + 8, seen.startSSL.end()), (Bytes{0, 0, 0, 12}));
    EXPECT_EQ(seen.request, req);
    EXPECT_EQ(seen.plain, (Bytes{'p', 'i', 'n', 'g'}));
}

// Reply contents may be up to 1048576 bytes. One more byte, or a Len below 12 (0 or 11), ends with
// VoredLargeReply.
TEST(VoredShake, ReplySizes) {
    struct Case {
        const char *name;
        Bytes reply;
        error_code ec;
    };
    const Case cases[] = {
        {"header only", header('P', 0, 7, 12), {}},
        {"largest", withContents(header('P', 0, 7, 12 + 1048576), 1048576), {}},
        {"one byte too large", header('P', 0, 7, 12 + 1048577), AdaptorErr::VoredLargeReply},
        {"Len 0", header('P', 0, 7, 0), AdaptorErr::VoredLargeReply},
        {"Len 11", header('P', 0, 7, 11), AdaptorErr::VoredLargeReply},
    };
    for (const auto &c : cases) {
        PmScript script;
        script.reply = c.reply;
        FakePm pm(script);
        ShakeResult r = shakeWith(pm, proxyRequest());
        EXPECT_EQ(r.ec, c.ec) << c.name << ": " << r.ec.message();
        if (!c.ec) {
            EXPECT_EQ(r.reply, c.reply) << c.name;
            EXPECT_EQ(r.after, "pong") << c.name;
        }
    }
}

TEST(VoredShake, StartSSLRefusals) {
    struct Case {
        const char *name;
        std::function<Bytes(std::uint32_t)> reply;
        error_code ec;
    };
    // A nonzero status gives VoredSSLRefused even when the id also differs. An id mismatch alone
    // gives VoredIdMismatch. A request kind or a Len of 11 is invalid, and a Len of 0xFFFFFFFF
    // exceeds the contents bound.
    const Case cases[] = {
        {"status 1, same id", [](std::uint32_t id) { return header('P', 1, id, 12); },
         AdaptorErr::VoredSSLRefused},
        {"status 0, other id", [](std::uint32_t id) { return header('P', 0, id + 1, 12); },
         AdaptorErr::VoredIdMismatch},
        {"status 1, other id", [](std::uint32_t id) { return header('P', 1, id + 1, 12); },
         AdaptorErr::VoredSSLRefused},
        {"a request", [](std::uint32_t id) { return header('Q', 0, id, 12); }, AdaptorErr::VoredInvalidReply},
        {"Len 11", [](std::uint32_t id) { return header('P', 0, id, 11); }, AdaptorErr::VoredInvalidReply},
        {"contents above the bound", [](std::uint32_t id) { return header('P', 0, id, 0xFFFFFFFF); },
         AdaptorErr::VoredLargeReply},
    };
    for (const auto &c : cases) {
        PmScript script;
        script.startReply = c.reply;
        // The fake stops after the StartSSL reply, so each refusal has to come before any TLS.
        script.closeAfterStart = true;
        FakePm pm(script);
        ShakeResult r = shakeWith(pm, proxyRequest());
        EXPECT_EQ(r.ec, c.ec) << c.name << ": " << r.ec.message();
        EXPECT_TRUE(r.reply.empty()) << c.name;
    }
}

TEST(VoredShake, ProxyManagerClosingMidReplyIsEndOfData) {
    {
        PmScript script;  // StartSSL reply announces 8 content bytes, sends 3
        script.startReply = [](std::uint32_t id) { return withContents(header('P', 0, id, 20), 3); };
        script.closeAfterStart = true;
        FakePm pm(script);
        ShakeResult r = shakeWith(pm, proxyRequest());
        // A cut in the plain StartSSL contents is plain end of file.
        EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
    }
    for (std::size_t cut : {std::size_t{5}, std::size_t{100}}) {
        PmScript script;  // the proxy-socket reply cut inside the header, then inside the contents
        script.reply = withContents(header('P', 0, 7, 1000), 988);
        script.replyCut = cut;
        FakePm pm(script);
        ShakeResult r = shakeWith(pm, proxyRequest());
        // A cut inside TLS data, with no closing alert, is reported as a truncated stream, and no
        // partial reply comes back.
        EXPECT_EQ(r.ec, ssl::error::stream_truncated) << cut << ": " << r.ec.message();
        EXPECT_TRUE(r.reply.empty());
    }
}

TEST(VoredShake, RefusesAProxyManagerWithAnotherCertificate) {
    PmScript script;
    script.cert = &strangerCert();
    FakePm pm(script);
    ShakeResult r = shakeWith(pm, proxyRequest());
    ASSERT_TRUE(r.ec);
    EXPECT_EQ(&r.ec.category(), &asio::error::get_ssl_category()) << r.ec.message();
    // Verification of the Proxy Manager's certificate fails on the adaptor side, so the fake's TLS
    // accept fails too and it never reads a request.
    EXPECT_NE(r.ec.message().find("certificate verify failed"), std::string::npos) << r.ec.message();
    EXPECT_TRUE(pm.seen().tlsFailed);
    EXPECT_TRUE(pm.seen().request.empty());
}

TEST(VoredShake, SilentProxyManagerTimesOut) {
    PmScript script;
    script.silent = true;
    FakePm pm(script);
    auto start = std::chrono::steady_clock::now();
    // With a 200ms limit the adaptor's own timer must fire; the fake's 10s receive timeout would
    // only end the exchange later.
    ShakeResult r = shakeWith(pm, proxyRequest(), 200ms);
    EXPECT_EQ(r.ec, make_error_code(AdaptorErr::VoredTimeout)) << r.ec.message();
    EXPECT_EQ(r.ec.message(), "vored exchange timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(VoredRecvReply, FillsTheFieldsItRead) {
    asio::io_context io;
    tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket a(io), b(io);
    a.connect(acc.local_endpoint());
    acc.accept(b);
    // Adds nothing: the first reply is header only, with val set to 9 below.
    Bytes r = withContents(header('P', 3, 0xA1B2C3D4, 12), 0);
    r[3] = 9;
    // Len 11 is below the header size; the second read must fail on it but still return the opcode
    // and id it parsed.
    Bytes low = header('P', 4, 0x0000BEEF, 11);
    asio::write(a, asio::buffer(r));
    asio::write(a, asio::buffer(low));
    std::vector<std::pair<error_code, Message>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Both replies were written back to back on one connection, so the first read must
            // take exactly its own 12 bytes.
            got.push_back(co_await voredRecvReply(b));
            got.push_back(co_await voredRecvReply(b));
        },
        asio::detached);
    io.run_for(10s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].first);
    EXPECT_EQ(got[0].second.Type, 'P');
    EXPECT_EQ(got[0].second.Opcode, 3);
    EXPECT_EQ(got[0].second.Val, 9);
    EXPECT_EQ(got[0].second.Id, 0xA1B2C3D4u);
    EXPECT_TRUE(got[0].second.Contents.empty());
    // Len below 12: the fields already read come back with the error.
    EXPECT_EQ(got[1].first, AdaptorErr::VoredInvalidReply);
    EXPECT_EQ(got[1].second.Opcode, 4);
    EXPECT_EQ(got[1].second.Id, 0xBEEFu);
}

// handshake() between a browser-side WebSocket client and the server-side WsStream.
struct BrowserRun {
    error_code serverErr;
    bool serverDone = false;
    std::optional<Bytes> answer;  // the message the browser received
    bool answerBinary = false;
};

// The server coroutine accepts TCP, TLS and the WebSocket upgrade, then runs handshake against the
// Proxy Manager socket or an unconnected one. The client connects without verification, sends
// first as text or binary, and keeps one reply. Both run on the caller's io for up to 20s.
BrowserRun browserHandshake(const Bytes &first, bool asText, tcp::socket *pmSock, asio::io_context &io) {
    giveOptions(sessionOptions().standalone);
    ssl::context sctx(ssl::context::tls_server);
    sctx.use_certificate_chain_file(nodeCert().cert);
    sctx.use_private_key_file(nodeCert().key, ssl::context::pem);
    ssl::context cctx(ssl::context::tls_client);
    cctx.set_verify_mode(ssl::verify_none);
    tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    // Passed when pmSock is null; the tests do that only in standalone mode.
    tcp::socket unused(io);
    BrowserRun out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket raw = co_await acc.async_accept(asio::use_awaitable);
            WsStream ws(beast::tcp_stream(std::move(raw)), sctx);
            co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::server,
                                                                  asio::use_awaitable);
            co_await ws.async_accept(asio::use_awaitable);
            out.serverErr = co_await handshake(ws, pmSock ? *pmSock : unused);
            out.serverDone = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            websocket::stream<beast::ssl_stream<beast::tcp_stream>> c(io, cctx);
            co_await beast::get_lowest_layer(c).async_connect(acc.local_endpoint(), asio::use_awaitable);
            co_await c.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
            co_await c.async_handshake("localhost", "/qvo12", asio::use_awaitable);
            c.text(asText);
            co_await c.async_write(asio::buffer(first), asio::use_awaitable);
            beast::flat_buffer buf;
            auto [ec, n] = co_await c.async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (!ec) {
                const auto *p = static_cast<const std::uint8_t *>(buf.cdata().data());
                out.answer = Bytes(p, p + n);
                // Records whether the answer came as a binary message, so tests can require a
                // binary reply.
                out.answerBinary = c.got_binary();
            }
        },
        asio::detached);
    io.run_for(20s);
    return out;
}

class HandshakeTest : public ::testing::Test {
protected:
    // Restores Proxy Manager mode, so later tests do not inherit standalone mode from an earlier
    // one.
    void TearDown() override { giveOptions(false); }
};

TEST_F(HandshakeTest, StandAloneAnswersItself) {
    giveOptions(true);
    asio::io_context io;
    BrowserRun r = browserHandshake(proxyRequest(), false, nullptr, io);
    ASSERT_TRUE(r.serverDone);
    EXPECT_FALSE(r.serverErr) << r.serverErr.message();
    ASSERT_TRUE(r.answer);
    EXPECT_TRUE(r.answerBinary);
    // In standalone mode the browser gets voredFakeProxySocketReply for its own request, sent as a
    // binary message.
    EXPECT_EQ(*r.answer, voredFakeProxySocketReply(proxyRequest()));
}

TEST_F(HandshakeTest, RejectsABadFirstMessage) {
    giveOptions(true);
    struct Case {
        const char *name;
        Bytes msg;
        bool text;
        error_code ec;
    };
    Bytes shortReq = proxyRequest();
    shortReq.resize(11);
    // A text message fails with NonBinary and an 11-byte one with BadRequest; in both cases the
    // browser gets no answer.
    const Case cases[] = {
        {"text", proxyRequest(), true, AdaptorErr::NonBinary},
        {"11 bytes", shortReq, false, AdaptorErr::BadRequest},
    };
    for (const auto &c : cases) {
        asio::io_context io;
        BrowserRun r = browserHandshake(c.msg, c.text, nullptr, io);
        ASSERT_TRUE(r.serverDone) << c.name;
        EXPECT_EQ(r.serverErr, c.ec) << c.name << ": " << r.serverErr.message();
        EXPECT_FALSE(r.answer) << c.name;
    }
    EXPECT_EQ(make_error_code(AdaptorErr::NonBinary).message(), "unexpected websocket message type");
    EXPECT_EQ(make_error_code(AdaptorErr::BadRequest).message(), "invalid websocket qvopm message");
}

TEST_F(HandshakeTest, PmModeRelaysTheProxyManagersReply) {
    PmScript script;
    // A reply with 300 content bytes is relayed to the browser whole, as one binary message.
    script.reply = withContents(header('P', 0, 0x01020304, 12 + 300), 300, 0x33);
    FakePm pm(script);
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), pm.port()});
    BrowserRun r = browserHandshake(proxyRequest(), false, &s, io);
    ASSERT_TRUE(r.serverDone);
    EXPECT_FALSE(r.serverErr) << r.serverErr.message();
    ASSERT_TRUE(r.answer);
    EXPECT_TRUE(r.answerBinary);
    EXPECT_EQ(*r.answer, script.reply);
    // After its reply, the fake waits for plain bytes. Closing s lets that read end, so seen() can
    // join the thread without waiting out the 10s timeout.
    s.close();
    EXPECT_EQ(pm.seen().request, proxyRequest());
}

}  // namespace
}  // namespace qvo
