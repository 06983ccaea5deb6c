// The HTTPS server: HTTP/1.1 over TLS, one coroutine per connection, requests dispatched
// through router().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/net.h"

namespace qvo {

class QvoListener;

// Why serving ended: an error and what the server was doing when it met it.
struct ServeError {
    error_code code;
    std::string context;  // "listen on port 443", "certificate /x.pem"... may be empty

    std::string message() const { return context.empty() ? code.message() : context + ": " + code.message(); }
};

// The error a serve call returns once shutdown() has been called.
extern const error_code errServerClosed;

struct ServerLimits {
    std::size_t headerBytes = 16 * 1024;  // request line and headers; beyond: 431
    std::size_t bodyBytes = 1024 * 1024;  // beyond: 413
};

class HttpServer {
public:
    // port: the TCP port to listen on (all local addresses) when serving our own port.
    // readTimeout bounds the TLS handshake and the reading of each request, from the
    // moment the server starts waiting for it; zero or less: no limit.
    HttpServer(asio::io_context &ioc, ssl::context &tls, unsigned port, std::chrono::nanoseconds readTimeout,
               ServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Loads the certificate and key, then serves until shutdown() or an accept error.
    // Blocks the calling thread, which must not be one that runs ioc. Always returns an
    // error; errServerClosed after an orderly shutdown.
    ServeError serveTLS(const std::string &certFile, const std::string &keyFile);
    // The same over the connections a listener hands over; the listener is closed when
    // serving ends.
    ServeError serveTLS(std::shared_ptr<QvoListener> listener, const std::string &certFile,
                        const std::string &keyFile);

    // Stops accepting, closes idle connections and waits, without a deadline, until the
    // requests in progress have been answered. Connections taken over by a handler are
    // not waited for. May be called more than once and from several tasks at once.
    // Blocking form: never from a thread that runs ioc.
    error_code shutdown();
    asio::awaitable<error_code> asyncShutdown();

    // The bound port once serving our own port has begun (tests use port 0).
    unsigned short localPort() const { return boundPort_.load(); }

    // Where each new connection runs: by default on ioc, like the accepting. Set before
    // serving; the contexts must outlive the server.
    void spreadConnections(std::function<asio::io_context &()> pick) { pick_ = std::move(pick); }

private:
    struct Conn;
    using Strand = asio::strand<asio::io_context::executor_type>;

    ServeError serve(std::shared_ptr<QvoListener> listener, const std::string &certFile,
                     const std::string &keyFile);
    ServeError listenOwnPort();
    asio::awaitable<ServeError> acceptLoop(std::shared_ptr<QvoListener> listener);
    void startConnection(Strand strand, tcp::socket sock);
    asio::awaitable<void> connection(std::shared_ptr<Conn> conn, tcp::socket sock);
    error_code beginShutdown();  // the listener's close error, first call only
    void release(const std::shared_ptr<Conn> &conn);
    void armReadTimer(beast::tcp_stream &s) const;

    std::function<asio::io_context &()> pick_;
    ssl::context &tls_;
    const unsigned port_;
    const std::chrono::nanoseconds readTimeout_;
    const ServerLimits limits_;
    Strand strand_;  // the accept loop and the acceptor
    tcp::acceptor acceptor_;
    std::atomic<unsigned short> boundPort_{0};
    std::atomic<bool> closing_{false};

    std::mutex mu_;  // guards the fields below
    std::shared_ptr<QvoListener> listener_;
    std::unordered_set<std::shared_ptr<Conn>> conns_;  // connections the server still owns
    std::condition_variable drained_;
    struct Waiter;
    std::vector<std::shared_ptr<Waiter>> asyncWaiters_;  // asyncShutdown callers
};

}  // namespace qvo
