// The browser connections' TLS stream against the standard TLS client over loopback:
// data through it byte for byte (large writes, a key update in the middle), and how its
// ends are reported.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "pm_test_support.h"
#include "server/net.h"
#include "server/tls_context.h"
#include "server/tls_stream.h"
#include "session/handback_stream.h"

namespace {

namespace asio = qvo::asio;
namespace ssl = qvo::ssl;
using asio::awaitable;
using qvo::error_code;
using qvo::tcp;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

const pmtest::CertFiles &serverCert() {
    static pmtest::TempDir dir;
    static pmtest::CertFiles c = pmtest::makeCert(dir.path(), "localhost");
    return c;
}

// One TlsStream server connection on its own io_context thread; the test plays the client
// through a blocking socket.
class TlsServer {
public:
    using Body = std::function<awaitable<void>(qvo::TlsStream &)>;

    explicit TlsServer(Body body)
        : tls_(qvo::secureSuite()), acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
        tls_.use_certificate_chain_file(serverCert().cert);
        tls_.use_private_key_file(serverCert().key, ssl::context::pem);
        asio::co_spawn(ioc_, serve(std::move(body)), [this](std::exception_ptr e) {
            if (e)
                done_.set_exception(e);
            else
                done_.set_value();
        });
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~TlsServer() {
        ioc_.stop();
        thread_.join();
    }
    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    // Rethrows what failed in the server's body.
    void finished() {
        auto f = done_.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "server still running";
        f.get();
    }

private:
    awaitable<void> serve(Body body) {
        tcp::socket sock = co_await acceptor_.async_accept(asio::use_awaitable);
        qvo::TlsStream s(qvo::beast::tcp_stream(std::move(sock)), tls_);
        co_await body(s);
    }

    asio::io_context ioc_;
    ssl::context tls_;
    tcp::acceptor acceptor_;
    std::promise<void> done_;
    std::thread thread_;
};

struct Client {
    explicit Client(const tcp::endpoint &ep) : ctx(ssl::context::tls_client), s(ioc, ctx) {
        ctx.set_verify_mode(ssl::verify_none);
        s.next_layer().connect(ep);
    }
    asio::io_context ioc;
    ssl::context ctx;
    ssl::stream<tcp::socket> s;
};

constexpr std::size_t total = 1500 * 1000;  // several times what one write takes

TEST(TlsStream, EchoesLargeWritesByteForByteAcrossAKeyUpdate) {
    TlsServer server([](qvo::TlsStream &s) -> awaitable<void> {
        auto [hec] = co_await s.async_handshake(ssl::stream_base::server, tok);
        EXPECT_FALSE(hec) << hec.message();
        // Everything first, then back in one write: the client's key update, answered by
        // our own while reading, must leave before the records that use the new key.
        std::vector<char> got(total);
        auto [rec, n] = co_await asio::async_read(s, asio::buffer(got), tok);
        EXPECT_FALSE(rec) << rec.message();
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(got.data(), n), tok);
        EXPECT_FALSE(wec) << wec.message();
        EXPECT_EQ(w, total);
        // The client's close_notify is a clean end; ours completes the closing.
        char one;
        auto [eec, en] = co_await s.async_read_some(asio::buffer(&one, 1), tok);
        EXPECT_EQ(eec, asio::error::eof) << eec.message();
        EXPECT_EQ(en, 0u);
        auto [sec] = co_await s.async_shutdown(tok);
        EXPECT_FALSE(sec) << sec.message();
    });

    Client c(server.endpoint());
    c.s.handshake(ssl::stream_base::client);
    std::vector<char> sent(total);
    std::mt19937 gen(7);
    for (char &b : sent) b = static_cast<char>(gen());
    // Pieces of every kind of size: a byte, less than a record, records, more than a write.
    const std::size_t pieces[] = {1, 100, 16384, 16385, 70000, 300000};
    std::size_t off = 0;
    for (std::size_t i = 0; off < total; ++i) {
        if (i == 3) {
            ASSERT_EQ(SSL_key_update(c.s.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
        }
        const std::size_t k = std::min(pieces[i % std::size(pieces)], total - off);
        asio::write(c.s, asio::buffer(sent.data() + off, k));
        off += k;
    }
    std::vector<char> back(total);
    asio::read(c.s, asio::buffer(back));
    EXPECT_TRUE(back == sent);
    error_code ec;
    c.s.shutdown(ec);  // sends close_notify and waits for the server's
    EXPECT_FALSE(ec) << ec.message();
    server.finished();
}

TEST(TlsStream, EndsAreReported) {
    // A TCP end without close_notify is a truncation, not a clean end of the stream.
    {
        TlsServer server([](qvo::TlsStream &s) -> awaitable<void> {
            auto [hec] = co_await s.async_handshake(ssl::stream_base::server, tok);
            EXPECT_FALSE(hec) << hec.message();
            char buf[64];
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(std::string(buf, n), "hi");
            std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), tok);
            EXPECT_EQ(ec, ssl::error::stream_truncated) << ec.message();
        });
        Client c(server.endpoint());
        c.s.handshake(ssl::stream_base::client);
        asio::write(c.s, asio::buffer(std::string_view("hi")));
        c.s.next_layer().shutdown(tcp::socket::shutdown_send);  // FIN, without close_notify
        server.finished();
    }
    // Something other than TLS fails the handshake at once.
    {
        TlsServer server([](qvo::TlsStream &s) -> awaitable<void> {
            auto [ec] = co_await s.async_handshake(ssl::stream_base::server, tok);
            EXPECT_TRUE(ec);
            EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
        });
        asio::io_context ioc;
        tcp::socket raw(ioc);
        raw.connect(server.endpoint());
        asio::write(raw, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
        server.finished();
    }
}

// Reads and writes without waiting: read_now gives what the stream already holds and
// nothing more; what a full socket does not take of write_now's records waits in the stream
// until async_flush sends it, and everything arrives whole and in order.
TEST(TlsStream, ReadsAndWritesNow) {
    std::vector<char> sent(total);
    std::mt19937 gen(11);
    for (char &b : sent) b = static_cast<char>(gen());
    std::promise<void> full;  // the client reads only once the server met a full socket
    TlsServer server([&](qvo::TlsStream &s) -> awaitable<void> {
        s.next_layer().socket().set_option(asio::socket_base::send_buffer_size(8192));
        auto [hec] = co_await s.async_handshake(ssl::stream_base::server, tok);
        EXPECT_FALSE(hec) << hec.message();
        // One record: its first byte read, the rest is held and read_now gives it.
        char buf[64];
        auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf, 1), tok);
        EXPECT_FALSE(rec) << rec.message();
        error_code ec;
        std::size_t more = s.read_now(asio::buffer(buf + rn, sizeof buf - rn), ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(std::string(buf, rn + more), "pingpong");
        EXPECT_EQ(s.read_now(asio::buffer(buf), ec), 0u);
        EXPECT_FALSE(ec) << ec.message();

        bool waited = false;
        for (std::size_t off = 0; off < total;) {
            const std::size_t n =
                s.write_now(asio::buffer(sent.data() + off, std::min<std::size_t>(total - off, 90000)), ec);
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_GT(n, 0u);
            if (ec || n == 0) co_return;
            off += n;
            if (!s.pending()) continue;
            if (!std::exchange(waited, true)) full.set_value();
            auto [fec] = co_await s.async_flush(tok);
            EXPECT_FALSE(fec) << fec.message();
            EXPECT_FALSE(s.pending());
        }
        EXPECT_TRUE(waited) << "the socket never filled";
        if (!waited) full.set_value();
    });
    asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    ssl::stream<tcp::socket> c(ioc, ctx);
    c.next_layer().open(tcp::v4());
    c.next_layer().set_option(asio::socket_base::receive_buffer_size(8192));
    c.next_layer().connect(server.endpoint());
    c.handshake(ssl::stream_base::client);
    asio::write(c, asio::buffer(std::string_view("pingpong")));
    EXPECT_EQ(full.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::vector<char> back(total);
    asio::read(c, asio::buffer(back));
    EXPECT_TRUE(back == sent);
    server.finished();
}

// Over the TLS stream, the session's layer: what a reader gives back comes before anything
// more is decrypted, in reads of the size asked for, then the error it met; the copy of
// reads holds what the reads gave, until it would pass its bound.
TEST(HandbackStream, GivenBackBytesAndTheCopyOfReads) {
    TlsServer server([](qvo::TlsStream &tls) -> awaitable<void> {
        auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, tok);
        EXPECT_FALSE(hec) << hec.message();
        qvo::HandbackStream s(std::move(tls));
        s.startCopy(8);
        char buf[64];
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(std::string(buf, n), "abc");
        EXPECT_EQ(std::string(s.copied().begin(), s.copied().end()), "abc");
        auto [wec, w] = co_await asio::async_write(s, asio::buffer("k", 1), tok);  // send the rest
        EXPECT_FALSE(wec) << wec.message();

        s.unread({'x', 'y', 'z'}, asio::error::connection_reset);
        std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf, 2), tok);
        EXPECT_EQ(std::string(buf, n), "xy");
        std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), tok);
        EXPECT_EQ(std::string(buf, n), "z");
        std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), tok);
        EXPECT_EQ(ec, asio::error::connection_reset);
        EXPECT_EQ(std::string(s.copied().begin(), s.copied().end()), "abcxyz");
        EXPECT_FALSE(s.copyLost());

        // Then the stream itself again; its 6 bytes pass the bound of 8.
        std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), tok);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(std::string(buf, n), "defghi");
        EXPECT_TRUE(s.copyLost());
        EXPECT_TRUE(s.copied().empty());
    });
    Client c(server.endpoint());
    c.s.handshake(ssl::stream_base::client);
    asio::write(c.s, asio::buffer(std::string_view("abc")));
    char k;
    asio::read(c.s, asio::buffer(&k, 1));
    asio::write(c.s, asio::buffer(std::string_view("defghi")));
    server.finished();
}

// A read that never waits: what is at hand, in reads of the size asked for (records cut
// across them), would_block with the socket found empty, then the stream's own end; over
// the session's layer, what was given back first.
TEST(TlsStream, ReadsWhatIsAtHandWithoutWaiting) {
    constexpr std::size_t size = 200 * 1000;  // many records, more than the stream's input holds
    std::vector<char> sent(size);
    std::mt19937 gen(11);
    for (char &b : sent) b = static_cast<char>(gen());
    TlsServer server([&sent](qvo::TlsStream &s) -> awaitable<void> {
        auto [hec] = co_await s.async_handshake(ssl::stream_base::server, tok);
        EXPECT_FALSE(hec) << hec.message();
        auto &sock = s.next_layer().socket();
        char buf[5000];
        bool drained = false;
        error_code ec;
        EXPECT_EQ(s.read_some_now(asio::buffer(buf), drained, ec), 0u);
        EXPECT_EQ(ec, asio::error::would_block);
        EXPECT_TRUE(drained);
        auto [wec, w] = co_await asio::async_write(s, asio::buffer("k", 1), tok);  // now send
        EXPECT_FALSE(wec) << wec.message();

        qvo::HandbackStream h(std::move(s));
        h.unread({'x', 'y'});
        drained = false;
        std::vector<char> got;
        while (!ec || ec == asio::error::would_block) {
            if (drained) {
                auto [aec] = co_await sock.async_wait(tcp::socket::wait_read, tok);
                EXPECT_FALSE(aec) << aec.message();
            }
            const std::size_t n = h.read_some_now(asio::buffer(buf, 1000 + got.size() % 4000), drained, ec);
            EXPECT_TRUE(n == 0 || !ec);
            got.insert(got.end(), buf, buf + n);
        }
        EXPECT_EQ(ec, ssl::error::stream_truncated) << ec.message();
        EXPECT_EQ(got.size(), sent.size() + 2);
        if (got.size() == sent.size() + 2) {
            EXPECT_EQ(std::string(got.data(), 2), "xy");
            EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin() + 2));
        }
    });
    Client c(server.endpoint());
    c.s.handshake(ssl::stream_base::client);
    char k;
    asio::read(c.s, asio::buffer(&k, 1));
    for (std::size_t off = 0; off < size; off += 30000)
        asio::write(c.s, asio::buffer(sent.data() + off, std::min<std::size_t>(30000, size - off)));
    c.s.next_layer().shutdown(tcp::socket::shutdown_send);  // FIN, without close_notify
    server.finished();
}

}  // namespace
