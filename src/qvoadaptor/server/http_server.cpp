#include "server/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <string_view>

#include "counters.h"
#include "log.h"
#include "server/accept_loop.h"
#include "server/answers.h"
#include "server/date_header.h"
#include "server/deadline.h"
#include "server/proxy_read.h"
#include "server/request_checks.h"
#include "server/router.h"
#include "server/tls_stream.h"
#include "server/trusted_proxies.h"
#include "server/url_path.h"

namespace qvo {
namespace {

// How long a closing connection waits for the peer's close_notify before dropping it.
constexpr auto kCloseNotifyWait = std::chrono::seconds(1);

bool isParseError(const error_code &ec) {
    static const auto &httpCategory = http::make_error_code(http::error::bad_method).category();
    return ec.category() == httpCategory && ec != http::error::end_of_stream &&
           ec != http::error::partial_message;
}

// Writing an answer. Beast hands the answer over in pieces: the head, then the body, a
// file body 64 KiB per read (FileSpanBody). Pieces smaller than kWriteChunk are copied into
// the thread's gather buffer until it is full or the answer is done, and the buffer goes
// to the TLS stream as one write, so a small answer (head and body) leaves in one TLS write
// and one system call; bigger pieces go to the stream as they are. The TLS stream then cuts
// what it is given into 16 KiB records: pieces smaller than a record are staged (its 16 KiB
// stage buffer) so that they share a record, whole records are encrypted straight from the
// caller's memory, and all the records of one write leave in one socket write.
// The records are handed to the socket at once; only when it is full does the answer wait,
// for room, before more is encrypted. An answer the socket takes whole never suspends. The
// gather buffer is encrypted before any wait, so one per thread serves all its connections.
// Each such wait is bounded: bound() runs before it and sets the connection's deadline, so
// that a client that stops reading does not keep the answer, and what it holds, for ever.
// The gather buffer is what took the static set's 1 KiB figure from 0.82 to 0.99 of
// nginx's (bench/README.md, "Static set after the small-answer fix").
constexpr std::size_t kWriteChunk = 64 * 1024;

// A function of its own: a coroutine may resume on another thread, and must not keep the
// address of one thread's variable across a wait.
[[gnu::noinline]] char *gatherBuffer() {
    thread_local std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kWriteChunk);
    return buffer.get();
}

template <class Bound>
asio::awaitable<error_code> writeAnswer(TlsStream &stream, http::message_generator &gen, Bound bound) {
    error_code ec;
    std::size_t n = 0;
    while (!gen.is_done()) {
        auto bufs = gen.prepare(ec);
        if (ec) co_return ec;
        if (asio::buffer_size(bufs) >= kWriteChunk) {
            n = stream.write_now(bufs, ec);
        } else {
            char *const gather = gatherBuffer();
            std::size_t used = 0;
            for (;;) {
                n = asio::buffer_copy(asio::buffer(gather + used, kWriteChunk - used), bufs);
                gen.consume(n);
                used += n;
                if (used == kWriteChunk || gen.is_done()) break;
                bufs = gen.prepare(ec);
                if (ec) co_return ec;
            }
            // A gathered write is smaller than what one write takes: all of it is taken.
            stream.write_now(asio::buffer(gather, used), ec);
            n = 0;
        }
        if (ec) co_return ec;
        gen.consume(n);
        if (stream.pending()) {
            bound();
            std::tie(ec) = co_await stream.async_flush(asTuple);
            if (ec) co_return ec;
        }
    }
    co_return ec;
}

// Reads until parser has the request's head (headOnly) or all of it, as http::async_read_header
// and http::async_read do, with the same errors, but parses what buffer already holds without
// a trip through the scheduler: only a read that waits for the peer suspends. Hand-written
// for the static set's 1 KiB file, requests/s: with the answers sent at once and the
// connection's one deadline it took that figure from 35,649 to 37,926 (bench/README.md,
// static set).
asio::awaitable<error_code> readRequest(TlsStream &stream, beast::flat_buffer &buffer,
                                        http::request_parser<http::string_body> &parser, bool headOnly) {
    parser.eager(!headOnly);
    error_code ec;
    while (!(headOnly ? parser.is_header_done() : parser.is_done())) {
        if (buffer.size() > 0) {
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec != http::error::need_more) {
                if (ec) co_return ec;
                continue;
            }
        }
        const auto space = buffer.prepare(beast::read_size(buffer, 65536));
        std::size_t n = stream.read_now(space, ec);
        if (n == 0 && !ec) std::tie(ec, n) = co_await stream.async_read_some(space, asTuple);
        buffer.commit(n);
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            ec = {};
            parser.put_eof(ec);  // what was read is the whole message, or partial_message
            co_return ec;
        }
        if (ec) co_return ec;
    }
    co_return ec;
}

// A client speaking plain HTTP to the TLS port is told so in plain HTTP rather than left
// with a failed handshake. The first bytes are read into the TLS stream's input, where the
// handshake finds them: a TLS ClientHello begins with 0x16, an HTTP request with its
// method's capital letter. The connection's deadline, set by the caller, bounds the wait;
// closeWithin(d) sets it for the close. The peek is tried at once (peek_first_now), as the
// handshake's I/O is, before a wait: a ClientHello usually came with the connection. Paid
// for, together with the spare ciphertext buffers of TlsStream, in the connection set's
// full and resumed handshakes + 1 KiB GET, per second: 1,370 against 1,214 full, 1,976
// against 1,632 resumed (bench/README.md, connection set).
// True when the connection is done: the answer was given, or nothing came.
template <class CloseWithin>
asio::awaitable<bool> answeredPlainHttp(TlsStream &stream, CloseWithin closeWithin) {
    std::size_t first = 0;
    if (!stream.peek_first_now(first)) {
        auto [pec, got] = co_await stream.async_peek_first(asTuple);
        if (pec) co_return true;
        first = got;
    }
    if (first < 'A' || first > 'Z') co_return false;

    beast::tcp_stream &s = beast::get_lowest_layer(stream);
    tcp::socket &sock = s.socket();
    auto res = plainText(http::status::bad_request, 11, "Client sent an HTTP request to an HTTPS server.\n",
                         {{"X-Content-Type-Options", "nosniff"}});
    res.set(http::field::date, dateNow());
    res.keep_alive(false);
    counters::httpResponse(400);
    auto [ec, written] = co_await http::async_write(s, res, asTuple);
    if (ec) co_return true;
    // The request is read and dropped until the client closes, so that closing with it
    // unread cannot reset the connection before the answer is read.
    sock.shutdown(tcp::socket::shutdown_send, ec);
    closeWithin(kCloseNotifyWait);
    char sink[4096];
    for (;;) {
        auto [rec, got] = co_await s.async_read_some(asio::buffer(sink), asTuple);
        if (rec) break;
    }
    co_return true;
}

// Waits for a request's first bytes.
asio::awaitable<error_code> readFirstBytes(TlsStream &stream, beast::flat_buffer &buffer) {
    const auto space = buffer.prepare(4096);
    error_code ec;
    std::size_t n = stream.read_now(space, ec);
    if (n == 0 && !ec) std::tie(ec, n) = co_await stream.async_read_some(space, asTuple);
    buffer.commit(n);
    co_return ec;
}

// The request's head, then its body, answering "Expect: 100-continue" between them. Gives
// the read's error, and the status of the server's own refusal when the request is to get
// one (the request checks, or a request too large or malformed).
asio::awaitable<std::pair<error_code, std::optional<http::status>>> readWholeRequest(
    TlsStream &stream, beast::flat_buffer &buffer, http::request_parser<http::string_body> &parser) {
    error_code ec = co_await readRequest(stream, buffer, parser, true);
    // Refused before the body is read: its framing may be what is wrong.
    if (!ec) {
        if (auto refused = refuseRequestHead(parser.get())) co_return std::pair{ec, refused};
    }
    // An HTTP/1.0 client knows no interim answers.
    if (!ec && parser.get().version() >= 11 &&
        beast::iequals(parser.get()[http::field::expect], "100-continue") && !parser.is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        counters::httpResponse(100);
        std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(kContinue), asTuple);
        if (ec) co_return std::pair{ec, std::nullopt};
    }
    if (!ec) ec = co_await readRequest(stream, buffer, parser, false);
    if (ec == http::error::header_limit)
        co_return std::pair{ec, http::status::request_header_fields_too_large};
    if (ec == http::error::body_limit) co_return std::pair{ec, http::status::payload_too_large};
    if (isParseError(ec)) co_return std::pair{ec, http::status::bad_request};
    co_return std::pair{ec, std::nullopt};
}

// The server's own answer to a request it refuses; the connection closes after it.
asio::awaitable<error_code> refuse(TlsStream &stream, http::status status) {
    const std::string text = std::to_string(static_cast<unsigned>(status)) + " " +
                             std::string(http::obsolete_reason(status)) + "\n";
    // The server's own answers carry no security headers: they say nosniff themselves.
    auto res = plainText(status, 11, text, {{"X-Content-Type-Options", "nosniff"}});
    res.set(http::field::date, dateNow());
    res.keep_alive(false);
    counters::httpResponse(res.result_int());
    auto [ec, n] = co_await http::async_write(stream, res, asTuple);
    co_return ec;
}

// The request's handler, or the server's 400 or 404 when there is none; nothing when the
// handler failed (the connection then closes).
asio::awaitable<std::optional<Reply>> dispatch(Exchange &ex) {
    const std::optional<std::string_view> path = routePath(ex.req.target());
    if (!path || (ex.req.version() >= 11 && ex.req.find(http::field::host) == ex.req.end())) {
        ex.req.keep_alive(false);  // the connection closes after this answer
        co_return finish(ex, plainText(http::status::bad_request, ex.req.version(), "400 Bad Request\n",
                                       {{"X-Content-Type-Options", "nosniff"}}));
    }
    const Router::Match m = router().match(*path);
    if (!m.handler)
        co_return finish(ex, plainText(http::status::not_found, ex.req.version(), "404 page not found\n",
                                       {{"X-Content-Type-Options", "nosniff"}}));
    try {
        co_return co_await (*m.handler)(ex);
    } catch (...) {
        logPanic("[http]", std::current_exception());
    }
    co_return std::nullopt;
}

}  // namespace

struct HttpServer::Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(asio::any_io_executor e)
        : ex(std::move(e)), deadline(ex, [this] {
              if (stream) beast::get_lowest_layer(*stream).close();
          }) {}
    asio::any_io_executor ex;
    // The fields below are used on ex only.
    TlsStream *stream = nullptr;
    bool idle = true;  // in the TLS handshake or waiting for a request's first bytes
    // The peer is a balancer whose PROXY header named no source. Passing TLS through, it
    // writes no HTTP header: a forwarding header comes from the browser, and is dropped
    // before a handler sees it, however trusted the balancer's address is.
    bool dropForwarding = false;
    // Past it the socket is closed, whatever the connection waits for (as a timed-out
    // TCP stream would be).
    Deadline deadline;

    // Bounds the connection's waiting from now on; zero or less: no bound.
    void within(std::chrono::nanoseconds limit) {
        if (limit.count() <= 0) return deadline.clear();
        deadline.set(Deadline::Clock::now() + std::chrono::duration_cast<Deadline::Clock::duration>(limit));
    }
};

HttpServer::HttpServer(asio::io_context &ioc, ssl::context &tls, unsigned port,
                       std::chrono::nanoseconds readTimeout, ServerLimits limits)
    : pick_([&ioc]() -> asio::any_io_executor { return asio::make_strand(ioc); }),
      tls_(tls),
      port_(port),
      readTimeout_(readTimeout),
      limits_(limits),
      strand_(asio::make_strand(ioc)),
      acceptor_(strand_) {}

HttpServer::~HttpServer() = default;

void HttpServer::spreadConnections(std::vector<asio::io_context *> contexts) {
    workers_ = std::move(contexts);
    if (workers_.empty()) return;
    // Handed-over connections, in turn; used by the accept loop only.
    pick_ = [this, turn = std::size_t{0}]() mutable -> asio::any_io_executor {
        return workers_[turn++ % workers_.size()]->get_executor();
    };
}

asio::awaitable<ServeError> HttpServer::asyncServeTLS(std::shared_ptr<ConnectionSource> source,
                                                      const std::string &certFile,
                                                      const std::string &keyFile) {
    co_return co_await asio::co_spawn(strand_, serve(std::move(source), certFile, keyFile),
                                      asio::use_awaitable);
}

ServeError HttpServer::serveTLS(const std::string &certFile, const std::string &keyFile) {
    return serveTLS(nullptr, certFile, keyFile);
}

ServeError HttpServer::serveTLS(std::shared_ptr<ConnectionSource> source, const std::string &certFile,
                                const std::string &keyFile) {
    return asio::co_spawn(strand_, serve(std::move(source), certFile, keyFile), asio::use_future).get();
}

asio::awaitable<ServeError> HttpServer::serve(std::shared_ptr<ConnectionSource> source, std::string certFile,
                                              std::string keyFile) {
    if (source) {
        std::lock_guard lock(mu_);
        source_ = source;
    }
    // A source is ours to close however serving ends.
    auto closeSource = [&] {
        if (source) source->close();
    };
    if (closing_) {
        closeSource();
        co_return ServeError{AdaptorErr::ServerClosed, {}};
    }
    error_code ec;
    tls_.use_certificate_chain_file(certFile, ec);
    if (ec) {
        closeSource();
        co_return ServeError{ec, "certificate " + certFile};
    }
    tls_.use_private_key_file(keyFile, ssl::context::pem, ec);
    if (ec) {
        closeSource();
        co_return ServeError{ec, "key " + keyFile};
    }
    counters::certificateLoaded(SSL_CTX_get0_certificate(tls_.native_handle()));
    if (source && serving_) serving_();
    ServeError err = co_await acceptLoop(source);
    closeSource();
    co_return err;
}

ServeError HttpServer::listenOwnPort() {
    std::string where = "listen on port " + std::to_string(port_);
    if (address_) {
        const std::string host = address_->to_string();
        where = "listen on " + (address_->is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port_);
    }
    if (port_ > 65535) return {AdaptorErr::InvalidPort, where};
    error_code ec;
    // One dual-stack socket covers every local address; without IPv6, IPv4 alone.
    tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(port_));
    if (address_) {
        ep = tcp::endpoint(*address_, static_cast<unsigned short>(port_));
        acceptor_.open(ep.protocol(), ec);
    } else if (acceptor_.open(ep.protocol(), ec); ec) {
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
    if (serving_) serving_();
    return {};
}

asio::awaitable<ServeError> HttpServer::acceptLoop(std::shared_ptr<ConnectionSource> source) {
    // Runs on strand_, as does the acceptor's close in beginShutdown.
    if (closing_) co_return ServeError{AdaptorErr::ServerClosed, {}};
    if (!source) {
        ServeError err = listenOwnPort();
        if (err.code) co_return err;
        if (!workers_.empty()) co_return co_await acceptOnWorkers();
    }
    AcceptNext next = acceptFrom(acceptor_);
    if (source) {
        next = [source](tcp::socket &sock, std::optional<tcp::endpoint> &) { return source->accept(sock); };
    }
    AcceptLoop loop;
    loop.socketExecutor = pick_;
    loop.next = std::move(next);
    ownLoop(loop);
    const error_code ec = co_await runAcceptLoop(loop);
    if (!ec) co_return ServeError{AdaptorErr::ServerClosed, {}};
    co_return ServeError{ec, source ? "" : "accept"};
}

void HttpServer::ownLoop(AcceptLoop &loop) {
    loop.tag = "[http]";
    loop.stopped = [this] { return closing_.load(); };
    loop.take = [this](tcp::socket sock, std::optional<tcp::endpoint> peer) {
        startConnection(std::move(sock), peer);
    };
}

asio::awaitable<ServeError> HttpServer::acceptOnWorkers() {
    // An acceptor belongs to one context's reactor: each worker gets its own descriptor of
    // the listening socket. The socket itself stays one, so a second server on the port
    // still fails to bind.
    const std::string where = "listen on port " + std::to_string(port_);
    error_code ec;
    const auto protocol = acceptor_.local_endpoint(ec).protocol();
    const int fd = ec ? -1 : acceptor_.release(ec);
    if (ec) {
        error_code ignored;
        acceptor_.close(ignored);
        co_return ServeError{ec, where};
    }
    {
        std::lock_guard lock(mu_);
        for (asio::io_context *ctx : workers_) {
            const int own = closing_ ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (own < 0) break;
            workerAcceptors_.push_back(std::make_unique<tcp::acceptor>(*ctx));
            workerAcceptors_.back()->assign(protocol, own, ec);
            if (ec) {
                ::close(own);
                break;
            }
        }
        if (!closing_ && !ec && workerAcceptors_.size() < workers_.size())
            ec = error_code(errno, boost::system::system_category());
        if (closing_ || ec) {
            error_code ignored;
            for (auto &a : workerAcceptors_) a->close(ignored);
        }
    }
    ::close(fd);
    if (closing_) co_return ServeError{AdaptorErr::ServerClosed, {}};
    if (ec) co_return ServeError{ec, where};

    // Serving ends when every worker's loop has ended; the first to end says why, and an
    // accept error on one worker stops the others.
    struct Ended {
        explicit Ended(Strand &s, std::size_t n) : timer(s, asio::steady_timer::time_point::max()), left(n) {}
        asio::steady_timer timer;
        std::size_t left;
        std::optional<ServeError> first;
    };
    auto ended = std::make_shared<Ended>(strand_, workerAcceptors_.size());
    for (std::size_t i = 0; i < workerAcceptors_.size(); ++i) {
        asio::co_spawn(*workers_[i], workerAcceptLoop(*workerAcceptors_[i]),
                       asio::bind_executor(strand_, [this, ended](std::exception_ptr e, ServeError err) {
                           if (e) {
                               logPanic("[http]", e);
                               err = ServeError{asio::error::operation_aborted, "accept"};
                           }
                           if (!ended->first) {
                               ended->first = err;
                               closeWorkerAcceptors();
                           }
                           if (--ended->left == 0) ended->timer.cancel();
                       }));
    }
    while (ended->left > 0) co_await ended->timer.async_wait(asTuple);
    co_return *ended->first;
}

asio::awaitable<ServeError> HttpServer::workerAcceptLoop(tcp::acceptor &acceptor) {
    AcceptLoop loop;
    loop.socketExecutor = [&acceptor]() -> asio::any_io_executor { return acceptor.get_executor(); };
    loop.next = acceptFrom(acceptor);
    ownLoop(loop);
    const error_code ec = co_await runAcceptLoop(loop);
    if (!ec) co_return ServeError{AdaptorErr::ServerClosed, {}};
    co_return ServeError{ec, "accept"};
}

void HttpServer::closeWorkerAcceptors() {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < workerAcceptors_.size(); ++i) {
        asio::post(*workers_[i], [a = workerAcceptors_[i].get()] {
            error_code ignored;
            a->close(ignored);
        });
    }
}

void HttpServer::startConnection(tcp::socket sock, std::optional<tcp::endpoint> peer) {
    auto conn = std::make_shared<Conn>(sock.get_executor());
    {
        std::lock_guard lock(mu_);
        if (closing_) return;  // the socket closes here
        conns_.insert(conn);
        owned_.add();
    }
    asio::co_spawn(conn->ex, connection(conn, std::move(sock), peer), [](std::exception_ptr e) {
        if (e) logPanic("[http]", e);
    });
}

asio::awaitable<void> HttpServer::connection(std::shared_ptr<Conn> conn, tcp::socket sock,
                                             std::optional<tcp::endpoint> peer) {
    const counters::ConnectionScope counted;
    error_code ec;
    tcp::endpoint remote = peer ? *peer : sock.remote_endpoint(ec);
    remote = {unmapped(remote.address()), remote.port()};
    sock.set_option(tcp::no_delay(true), ec);
    // The handshake tries its reads and writes at once before it waits (TlsStream).
    sock.non_blocking(true, ec);
    TlsStream stream(beast::tcp_stream(std::move(sock)), tls_);
    conn->stream = &stream;
    Served served;
    try {
        co_await serveRequests(*conn, stream, remote, peer.has_value(), served);
    } catch (...) {
        logPanic("[http]", std::current_exception());
        served.ec = asio::error::operation_aborted;
    }
    if (served.upgraded) co_return;
    // A client's close_notify, idle or within a request, is answered with ours.
    if (served.handshaken && (!served.ec || stream.peer_closed())) {
        conn->within(kCloseNotifyWait);
        co_await stream.async_shutdown(asTuple);
    }
    conn->deadline.cancel();
    beast::get_lowest_layer(stream).close();
    conn->stream = nullptr;
    release(conn);
}

asio::awaitable<void> HttpServer::startTls(Conn &conn, TlsStream &stream, tcp::endpoint &remote,
                                           bool accepted, Served &out) {
    if (closing_) co_return;
    conn.within(readTimeout_);
    // A balancer in front names the browser before TLS begins.
    if (accepted && proxyHeaderFrom_ && proxyHeaderFrom_(remote.address())) {
        auto source = co_await readProxyHeader(beast::get_lowest_layer(stream).socket(), remote);
        if (!source || closing_) co_return;
        remote = source->address;
        conn.dropForwarding = source->balancerItself;
    }
    if (co_await answeredPlainHttp(stream, [&](auto d) { conn.within(d); }) || closing_) co_return;
    const auto began = std::chrono::steady_clock::now();
    std::tie(out.ec) = co_await stream.async_handshake(ssl::stream_base::server, asTuple);
    counters::tlsHandshake(out.ec                                       ? counters::Handshake::Failed
                           : SSL_session_reused(stream.native_handle()) ? counters::Handshake::Resumed
                                                                        : counters::Handshake::Full,
                           std::chrono::steady_clock::now() - began);
    if (!out.ec) out.handshaken = true;
}

asio::awaitable<void> HttpServer::serveRequests(Conn &conn, TlsStream &stream, tcp::endpoint &remote,
                                                bool accepted, Served &out) {
    co_await startTls(conn, stream, remote, accepted, out);
    if (!out.handshaken) co_return;
    beast::flat_buffer buffer;
    for (;;) {
        // The read time-out runs from the moment the server waits for the request.
        conn.within(readTimeout_);
        if (buffer.size() == 0) {
            conn.idle = true;  // a shutdown closes the connection meanwhile
            if (closing_) co_return;
            out.ec = co_await readFirstBytes(stream, buffer);
            conn.idle = false;
            if (out.ec) co_return;
        }
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
        parser.body_limit(limits_.bodyBytes);
        std::optional<http::status> refused;
        std::tie(out.ec, refused) = co_await readWholeRequest(stream, buffer, parser);
        if (refused) {
            conn.within(readTimeout_);  // for the answer, which a client may leave unread
            out.ec = co_await refuse(stream, *refused);
            co_return;
        }
        if (out.ec) co_return;  // the peer went away or ran out of time
        // Handlers have no time limit; an answer's waits for the client to read are bounded
        // as a request's reading is.
        conn.deadline.clear();

        Exchange ex{parser.release(), remote, {}};
        if (conn.dropForwarding) {
            for (auto name : kForwardingHeaders) ex.req.erase(name);
        }
        // An HTTP/1.0 message with Transfer-Encoding may have been framed differently by
        // an intermediary that knows no codings: what follows it cannot be trusted.
        if (ex.req.version() < 11 && ex.req.find(http::field::transfer_encoding) != ex.req.end())
            ex.req.keep_alive(false);
        const bool keepAlive = ex.req.keep_alive();
        std::optional<Reply> reply = co_await dispatch(ex);
        if (!reply) co_return;
        if (auto *upgrade = std::get_if<Upgrade>(&*reply)) {
            // The connection leaves the server, and with it the request's read time-out.
            out.upgraded = true;
            conn.stream = nullptr;
            conn.deadline.cancel();
            release(conn.shared_from_this());
            co_await upgrade->session(std::move(stream), ex);
            co_return;
        }
        auto &answer = std::get<http::message_generator>(*reply);
        const bool again = keepAlive && answer.keep_alive();
        out.ec = co_await writeAnswer(stream, answer, [&] { conn.within(readTimeout_); });
        if (out.ec || !again || closing_) co_return;
    }
}

void HttpServer::release(const std::shared_ptr<Conn> &conn) {
    {
        std::lock_guard lock(mu_);
        if (conns_.erase(conn) == 0) return;
    }
    owned_.done();
}

error_code HttpServer::beginShutdown() {
    if (closing_.exchange(true)) return {};
    asio::post(strand_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
    });
    closeWorkerAcceptors();
    std::shared_ptr<ConnectionSource> source;
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lock(mu_);
        source = source_;
        conns.assign(conns_.begin(), conns_.end());
    }
    error_code err;
    if (source) err = source->close();
    // Idle connections are closed; busy ones finish their request and then see closing_.
    for (auto &c : conns) {
        asio::post(c->ex, [c] {
            if (c->idle && c->stream) beast::get_lowest_layer(*c->stream).cancel();
        });
    }
    return err;
}

asio::awaitable<error_code> HttpServer::asyncShutdown() {
    error_code err = beginShutdown();
    co_await owned_.wait();
    co_return err;
}

error_code HttpServer::shutdown() { return asio::co_spawn(strand_, asyncShutdown(), asio::use_future).get(); }

}  // namespace qvo
