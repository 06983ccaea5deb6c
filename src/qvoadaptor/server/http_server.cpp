#include "server/http_server.h"

#include <sys/socket.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cerrno>
#include <future>
#include <optional>
#include <string_view>

#include "log.h"
#include "pm/pm_channel.h"
#include "server/date_header.h"
#include "server/request_checks.h"
#include "server/router.h"

namespace qvo {
namespace {

enum class ServerErr { Closed = 1, InvalidPort };

class ServerCategory final : public boost::system::error_category {
public:
    const char *name() const noexcept override { return "http server"; }
    std::string message(int ev) const override {
        switch (static_cast<ServerErr>(ev)) {
            case ServerErr::Closed: return "http server closed";
            case ServerErr::InvalidPort: return "invalid port";
        }
        return "unknown http server error";
    }
};

const boost::system::error_category &serverCategory() {
    static const ServerCategory cat;
    return cat;
}

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// How long a closing connection waits for the peer's close_notify before dropping it.
constexpr auto kCloseNotifyWait = std::chrono::seconds(1);

// Accept errors that pass by themselves (descriptors or memory run out for a moment, a
// peer gave up while queued): pause and go on.
bool temporaryAcceptError(const error_code &ec) {
    namespace errc = boost::system::errc;
    for (auto e : {errc::too_many_files_open, errc::too_many_files_open_in_system, errc::no_buffer_space,
                   errc::not_enough_memory, errc::connection_aborted, errc::interrupted,
                   errc::resource_unavailable_try_again, errc::timed_out, errc::connection_reset,
                   errc::protocol_error})
        if (ec == e) return true;
    return false;
}

// The path of a request target without its query; empty when the target is neither
// origin-form nor absolute-form.
std::string_view targetPath(std::string_view target) {
    if (target.empty()) return {};
    if (target.front() != '/') {
        auto scheme = target.find("://");
        if (scheme == std::string_view::npos || scheme == 0) return {};
        auto slash = target.find('/', scheme + 3);
        if (slash == std::string_view::npos) return "/";
        target.remove_prefix(slash);
    }
    return target.substr(0, target.find_first_of("?#"));
}

bool isParseError(const error_code &ec) {
    static const auto &httpCategory = http::make_error_code(http::error::bad_method).category();
    return ec.category() == httpCategory && ec != http::error::end_of_stream &&
           ec != http::error::partial_message;
}

// The server's own short plain-text answers; a HEAD request gets the headers only.
// Answers whose body comes in small pieces (a file is read a few KiB at a time) are
// gathered into chunks of this size, so that they leave in full TLS records with few
// system calls.
constexpr std::size_t kWriteChunk = 64 * 1024;

// Pieces smaller than a chunk (the head, a small body, a file body's reads) are gathered
// into the connection's buffer, so a small answer goes out in one TLS write; big pieces
// go out as they are.
asio::awaitable<error_code> writeAnswer(TlsStream &stream, http::message_generator &gen,
                                        std::unique_ptr<char[]> &gather) {
    error_code ec;
    std::size_t n = 0;
    while (!gen.is_done()) {
        auto bufs = gen.prepare(ec);
        if (ec) co_return ec;
        if (asio::buffer_size(bufs) >= kWriteChunk) {
            std::tie(ec, n) = co_await asio::async_write(stream, bufs, tok);
            if (ec) co_return ec;
            gen.consume(n);
            continue;
        }
        if (!gather) gather = std::make_unique_for_overwrite<char[]>(kWriteChunk);
        std::size_t used = 0;
        for (;;) {
            n = asio::buffer_copy(asio::buffer(gather.get() + used, kWriteChunk - used), bufs);
            gen.consume(n);
            used += n;
            if (used == kWriteChunk || gen.is_done()) break;
            bufs = gen.prepare(ec);
            if (ec) co_return ec;
        }
        std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(gather.get(), used), tok);
        if (ec) co_return ec;
    }
    co_return ec;
}

http::response<http::string_body> plainAnswer(http::status status, const Request *req, std::string body) {
    http::response<http::string_body> res{status, req ? req->version() : 11u};
    res.set(http::field::date, dateNow());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.content_length(body.size());
    if (!req || req->method() != http::verb::head) res.body() = std::move(body);
    return res;
}

// A client speaking plain HTTP to the TLS port is told so in plain HTTP rather than left
// with a failed handshake. The first byte is peeked, not read: a TLS ClientHello begins with
// 0x16, an HTTP request with its method's capital letter. True when the answer was given;
// the caller then closes the connection.
asio::awaitable<bool> answeredPlainHttp(beast::tcp_stream &s, std::chrono::nanoseconds readTimeout) {
    tcp::socket &sock = s.socket();
    asio::steady_timer limit(s.get_executor());
    if (readTimeout.count() > 0) {
        limit.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(readTimeout));
        limit.async_wait([&sock](error_code ec) {
            if (!ec) sock.cancel(ec);
        });
    }
    auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, tok);
    limit.cancel();
    if (wec) co_return false;
    unsigned char first = 0;
    ssize_t n;
    do n = ::recv(sock.native_handle(), &first, 1, MSG_PEEK);
    while (n < 0 && errno == EINTR);
    if (n != 1 || first < 'A' || first > 'Z') co_return false;

    auto res =
        plainAnswer(http::status::bad_request, nullptr, "Client sent an HTTP request to an HTTPS server.\n");
    res.keep_alive(false);
    auto [ec, written] = co_await http::async_write(s, res, tok);
    if (ec) co_return true;
    // The request is read and dropped until the client closes, so that closing with it
    // unread cannot reset the connection before the answer is read.
    sock.shutdown(tcp::socket::shutdown_send, ec);
    s.expires_after(kCloseNotifyWait);
    char sink[4096];
    for (;;) {
        auto [rec, got] = co_await s.async_read_some(asio::buffer(sink), tok);
        if (rec) break;
    }
    co_return true;
}

}  // namespace

const error_code errServerClosed{static_cast<int>(ServerErr::Closed), serverCategory()};

struct HttpServer::Conn {
    explicit Conn(Strand s) : strand(std::move(s)) {}
    Strand strand;
    // The fields below are used on strand only.
    TlsStream *stream = nullptr;
    bool idle = true;  // in the TLS handshake or waiting for a request's first bytes
};

struct HttpServer::Waiter {
    explicit Waiter(const asio::any_io_executor &ex) : ch(ex, 1) {}
    asio::experimental::concurrent_channel<void(error_code)> ch;
};

HttpServer::HttpServer(asio::io_context &ioc, ssl::context &tls, unsigned port,
                       std::chrono::nanoseconds readTimeout, ServerLimits limits)
    : pick_([&ioc]() -> asio::io_context & { return ioc; }),
      tls_(tls),
      port_(port),
      readTimeout_(readTimeout),
      limits_(limits),
      strand_(asio::make_strand(ioc)),
      acceptor_(strand_) {}

HttpServer::~HttpServer() = default;

ServeError HttpServer::serveTLS(const std::string &certFile, const std::string &keyFile) {
    return serve(nullptr, certFile, keyFile);
}

ServeError HttpServer::serveTLS(std::shared_ptr<QvoListener> listener, const std::string &certFile,
                                const std::string &keyFile) {
    return serve(std::move(listener), certFile, keyFile);
}

ServeError HttpServer::serve(std::shared_ptr<QvoListener> listener, const std::string &certFile,
                             const std::string &keyFile) {
    if (listener) {
        std::lock_guard lock(mu_);
        listener_ = listener;
    }
    // A listener is ours to close however serving ends.
    auto closeListener = [&] {
        if (listener) listener->Close();
    };
    if (closing_) {
        closeListener();
        return {errServerClosed, {}};
    }
    error_code ec;
    tls_.use_certificate_chain_file(certFile, ec);
    if (ec) {
        closeListener();
        return {ec, "certificate " + certFile};
    }
    tls_.use_private_key_file(keyFile, ssl::context::pem, ec);
    if (ec) {
        closeListener();
        return {ec, "key " + keyFile};
    }
    std::promise<ServeError> result;
    auto done = result.get_future();
    asio::co_spawn(strand_, acceptLoop(listener), [&result](std::exception_ptr e, ServeError err) {
        if (e)
            result.set_exception(e);
        else
            result.set_value(std::move(err));
    });
    ServeError err = done.get();
    closeListener();
    return err;
}

ServeError HttpServer::listenOwnPort() {
    const std::string where = "listen on port " + std::to_string(port_);
    if (port_ > 65535) return {{static_cast<int>(ServerErr::InvalidPort), serverCategory()}, where};
    error_code ec;
    // One dual-stack socket covers every local address; without IPv6, IPv4 alone.
    tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(port_));
    acceptor_.open(ep.protocol(), ec);
    if (ec) {
        ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port_));
        acceptor_.open(ep.protocol(), ec);
    } else {
        acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor_.close(ignored);
        return {ec, where};
    }
    boundPort_ = acceptor_.local_endpoint(ec).port();
    return {};
}

asio::awaitable<ServeError> HttpServer::acceptLoop(std::shared_ptr<QvoListener> listener) {
    // Runs on strand_, as does the acceptor's close in beginShutdown.
    if (closing_) co_return ServeError{errServerClosed, {}};
    if (!listener) {
        ServeError err = listenOwnPort();
        if (err.code) co_return err;
    }
    asio::steady_timer pause(strand_);
    std::chrono::milliseconds backoff{0};
    for (;;) {
        Strand strand = asio::make_strand(pick_());
        tcp::socket sock(strand);
        error_code ec;
        if (listener) {
            ec = co_await listener->Accept(sock);
        } else {
            std::tie(ec) = co_await acceptor_.async_accept(sock, tok);
        }
        if (closing_) co_return ServeError{errServerClosed, {}};
        if (ec) {
            if (!temporaryAcceptError(ec)) co_return ServeError{ec, listener ? "" : "accept"};
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(backoff * 2, std::chrono::milliseconds(1000));
            logln(LtError, "[http] accept error:", ec, "- retrying in", backoff.count(), "ms");
            pause.expires_after(backoff);
            co_await pause.async_wait(tok);
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        startConnection(std::move(strand), std::move(sock));
    }
}

void HttpServer::startConnection(Strand strand, tcp::socket sock) {
    auto conn = std::make_shared<Conn>(strand);
    {
        std::lock_guard lock(mu_);
        if (closing_) return;  // the socket closes here
        conns_.insert(conn);
    }
    asio::co_spawn(strand, connection(std::move(conn), std::move(sock)), [](std::exception_ptr e) {
        if (e) logPanic("[http]", e);
    });
}

void HttpServer::armReadTimer(beast::tcp_stream &s) const {
    if (readTimeout_.count() > 0)
        s.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(readTimeout_));
    else
        s.expires_never();
}

asio::awaitable<void> HttpServer::connection(std::shared_ptr<Conn> conn, tcp::socket sock) {
    error_code ec;
    tcp::endpoint remote = sock.remote_endpoint(ec);
    // The dual-stack socket sees IPv4 peers as mapped IPv6 addresses; they are IPv4 peers.
    if (remote.address().is_v6() && remote.address().to_v6().is_v4_mapped())
        remote = {asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()), remote.port()};
    sock.set_option(tcp::no_delay(true), ec);
    TlsStream stream(beast::tcp_stream(std::move(sock)), tls_);
    beast::tcp_stream &lowest = beast::get_lowest_layer(stream);
    conn->stream = &stream;
    bool detached = false;
    bool handshaken = false;
    struct {
        TlsStream *stream;
        bool *detached;
        std::shared_ptr<Conn> conn;
    } taker{&stream, &detached, conn};

    auto serveRequests = [&]() -> asio::awaitable<void> {
        if (closing_) co_return;
        armReadTimer(lowest);
        if (co_await answeredPlainHttp(lowest, readTimeout_) || closing_) co_return;
        std::tie(ec) = co_await stream.async_handshake(ssl::stream_base::server, tok);
        if (ec) co_return;
        handshaken = true;

        beast::flat_buffer buffer;
        std::unique_ptr<char[]> gather;  // allocated with the first answer, kept for the next ones
        std::size_t n = 0;
        for (;;) {
            // The read time-out runs from the moment the server waits for the request.
            armReadTimer(lowest);
            if (buffer.size() == 0) {
                conn->idle = true;
                if (closing_) co_return;
                std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(4096), tok);
                conn->idle = false;
                if (ec) co_return;
                buffer.commit(n);
            }

            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
            parser.body_limit(limits_.bodyBytes);
            std::tie(ec, n) = co_await http::async_read_header(stream, buffer, parser, tok);
            // Refused before the body is read: its framing may be what is wrong.
            std::optional<http::status> refused;
            if (!ec) refused = refuseRequestHead(parser.get());
            if (!ec && !refused && beast::iequals(parser.get()[http::field::expect], "100-continue") &&
                !parser.is_done()) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(kContinue), tok);
                if (ec) co_return;
            }
            if (!ec && !refused) std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, tok);
            if (ec || refused) {
                http::status status;
                if (refused)
                    status = *refused;
                else if (ec == http::error::header_limit)
                    status = http::status::request_header_fields_too_large;
                else if (ec == http::error::body_limit)
                    status = http::status::payload_too_large;
                else if (isParseError(ec))
                    status = http::status::bad_request;
                else
                    co_return;  // the peer went away or ran out of time
                lowest.expires_never();
                auto res = plainAnswer(status, nullptr,
                                       std::to_string(static_cast<unsigned>(status)) + " " +
                                           std::string(http::obsolete_reason(status)) + "\n");
                res.keep_alive(false);
                std::tie(ec, n) = co_await http::async_write(stream, res, tok);
                co_return;
            }
            // Handlers and writes have no time limit.
            lowest.expires_never();

            Exchange ex{parser.release(), remote, {}, {}};
            const bool keepAlive = ex.req.keep_alive();
            const std::string_view path = targetPath(ex.req.target());
            Reply reply;
            if (path.empty() || (ex.req.version() >= 11 && ex.req.find(http::field::host) == ex.req.end())) {
                auto res = plainAnswer(http::status::bad_request, &ex.req, "400 Bad Request\n");
                res.keep_alive(false);
                reply.emplace(std::move(res));
            } else if (Router::Match m = router().match(path); !m.handler) {
                reply = ex.answer(plainAnswer(http::status::not_found, &ex.req, "404 page not found\n"));
            } else {
                // Two pointers keep the function free of an allocation per request.
                ex.takeStream = [this, &taker]() -> TlsStream {
                    *taker.detached = true;
                    taker.conn->stream = nullptr;
                    beast::get_lowest_layer(*taker.stream).expires_never();
                    release(taker.conn);
                    return std::move(*taker.stream);
                };
                try {
                    reply = co_await (*m.handler)(ex);
                } catch (...) {
                    logPanic("[http]", std::current_exception());
                    co_return;
                }
            }
            if (detached || !reply) co_return;
            const bool again = keepAlive && reply->keep_alive();
            ec = co_await writeAnswer(stream, *reply, gather);
            if (ec || !again || closing_) co_return;
        }
    };

    try {
        co_await serveRequests();
    } catch (...) {
        logPanic("[http]", std::current_exception());
        ec = asio::error::operation_aborted;
    }
    if (detached) co_return;
    if (handshaken && !ec) {
        lowest.expires_after(kCloseNotifyWait);
        co_await stream.async_shutdown(tok);
    }
    lowest.close();
    conn->stream = nullptr;
    release(conn);
}

void HttpServer::release(const std::shared_ptr<Conn> &conn) {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
        std::lock_guard lock(mu_);
        if (conns_.erase(conn) == 0 || !conns_.empty()) return;
        wake.swap(asyncWaiters_);
    }
    drained_.notify_all();
    for (auto &w : wake) w->ch.try_send(error_code{});
}

error_code HttpServer::beginShutdown() {
    if (closing_.exchange(true)) return {};
    asio::post(strand_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
    });
    std::shared_ptr<QvoListener> listener;
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lock(mu_);
        listener = listener_;
        conns.assign(conns_.begin(), conns_.end());
    }
    error_code err;
    if (listener) err = listener->Close();
    // Idle connections are closed; busy ones finish their request and then see closing_.
    for (auto &c : conns) {
        asio::post(c->strand, [c] {
            if (c->idle && c->stream) beast::get_lowest_layer(*c->stream).cancel();
        });
    }
    return err;
}

error_code HttpServer::shutdown() {
    error_code err = beginShutdown();
    std::unique_lock lock(mu_);
    drained_.wait(lock, [this] { return conns_.empty(); });
    return err;
}

asio::awaitable<error_code> HttpServer::asyncShutdown() {
    error_code err = beginShutdown();
    auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mu_);
        if (conns_.empty()) co_return err;
        asyncWaiters_.push_back(w);
    }
    co_await w->ch.async_receive(tok);
    co_return err;
}

}  // namespace qvo
