// The HTTPS server: HTTP/1.1 over TLS, one coroutine per connection, requests dispatched
// through router().
//
// How the adaptor's work is spread over threads (the one place this is written down):
// - The main context runs the process's own tasks: signals, the PM channel (handovers and
//   heartbeats), the accept loop of handed-over connections and the exit sequence. The
//   adaptor runs it on the main thread.
// - Each connection runs on one context (spreadConnections; the adaptor has a worker context
//   per core, each run by exactly one thread) and all of its work stays there: the TLS
//   stream, the requests and their handlers and, after an upgrade, both tasks of the
//   WebSocket session. On our own port each worker context accepts for itself, over its own
//   descriptor of the one listening socket, and keeps what it accepts, so a new connection
//   never passes from thread to thread; handed-over connections are placed on the worker
//   contexts in turn. One thread per context is what keeps a connection's work serial: there
//   is no strand on the way and no lock around a connection's objects. Without
//   spreadConnections the connections get a strand of the server's context, for callers that
//   run that context on several threads.
// - Shared between contexts, each with its own guard: the router (routing under a shared
//   lock, registration under an exclusive one), the log (one writer lock), the WaitGroups,
//   the server's set of connections (a mutex) and the settings (written before any task
//   starts, read-only afterwards). The shutdown reaches a connection only by posting to
//   the connection's executor.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "errors.h"
#include "server/net.h"
#include "wait_group.h"

namespace boost::asio::ssl {
class context;
}

namespace qvo {

class TlsStream;
struct AcceptLoop;

// Where connections come from when the server does not listen itself: start-up wires the
// PM channel's handovers here.
class ConnectionSource {
public:
    virtual ~ConnectionSource() = default;
    // Waits for the next connection; on success out holds it. One caller at a time.
    virtual asio::awaitable<error_code> accept(tcp::socket &out) = 0;
    // Ends the source; only the first call acts. Safe from any task.
    virtual error_code close() = 0;
};

// Why serving ended: an error and what the server was doing when it met it.
struct ServeError {
    error_code code;
    std::string context;  // "listen on port 443", "certificate /x.pem"... may be empty

    std::string message() const { return context.empty() ? code.message() : context + ": " + code.message(); }
};

struct ServerLimits {
    std::size_t headerBytes = 16 * 1024;  // request line and headers; beyond: 431
    std::size_t bodyBytes = 1024 * 1024;  // beyond: 413
};

class HttpServer {
public:
    // port: the TCP port to listen on (all local addresses unless listenAddress) when serving
    // our own port.
    // readTimeout bounds the TLS handshake and the reading of each request, from the
    // moment the server starts waiting for it, and each wait of an answer for the client
    // to take more of it; zero or less: no limit.
    HttpServer(asio::io_context &ioc, ssl::context &tls, unsigned port, std::chrono::nanoseconds readTimeout,
               ServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Loads the certificate and key, then serves our own port, or the connections a
    // source gives (the source is closed when serving ends), until shutdown or an accept
    // error. Always ends with an error; AdaptorErr::ServerClosed after an orderly shutdown.
    asio::awaitable<ServeError> asyncServeTLS(std::shared_ptr<ConnectionSource> source,
                                              const std::string &certFile, const std::string &keyFile);
    // The same for a thread that does not run ioc: blocks until serving ends.
    ServeError serveTLS(const std::string &certFile, const std::string &keyFile);
    ServeError serveTLS(std::shared_ptr<ConnectionSource> source, const std::string &certFile,
                        const std::string &keyFile);

    // The shutdown: stops accepting, closes idle connections and waits, without a deadline,
    // until the requests in progress have been answered. Connections taken over by a
    // handler are not waited for. May run more than once and from several tasks at once;
    // the first run gives the source's close error.
    asio::awaitable<error_code> asyncShutdown();
    // The same for a thread that does not run ioc.
    error_code shutdown();

    // The bound port once serving our own port has begun (tests use port 0).
    unsigned short localPort() const { return boundPort_.load(); }

    // Our own port on this address only, rather than on every local address. Set before serving.
    void listenAddress(asio::ip::address address) { address_ = address; }
    // Called once serving has begun: our own port listens, or the source is being accepted
    // from. Set before serving.
    void whenServing(std::function<void()> f) { serving_ = std::move(f); }

    // Where the connections run (see the rules above). Set before serving; the contexts
    // must outlive the server.
    void spreadConnections(std::vector<asio::io_context *> contexts);

    // Connections accepted on our own port from a peer that `from` accepts begin with a
    // PROXY protocol header (a balancer in front), whose source then stands for the peer.
    // Set before serving.
    void expectProxyHeaders(std::function<bool(const asio::ip::address &)> from) {
        proxyHeaderFrom_ = std::move(from);
    }

private:
    struct Conn;
    using Strand = asio::strand<asio::io_context::executor_type>;

    asio::awaitable<ServeError> serve(std::shared_ptr<ConnectionSource> source, std::string certFile,
                                      std::string keyFile);
    ServeError listenOwnPort();
    asio::awaitable<ServeError> acceptLoop(std::shared_ptr<ConnectionSource> source);
    // Our own port accepted on each worker context; ends when every worker's loop has ended.
    asio::awaitable<ServeError> acceptOnWorkers();
    asio::awaitable<ServeError> workerAcceptLoop(tcp::acceptor &acceptor);
    // Makes loop the server's: its log tag, its end at the shutdown, and its connections
    // started here.
    void ownLoop(AcceptLoop &loop);
    void closeWorkerAcceptors();  // posted to each worker's context
    // peer: the address the accept on our own port gave; none for a handed-over connection.
    void startConnection(tcp::socket sock, std::optional<tcp::endpoint> peer);
    // A connection's life: the PROXY header and the TLS handshake, its requests, and its
    // close, unless a handler took it over.
    asio::awaitable<void> connection(std::shared_ptr<Conn> conn, tcp::socket sock,
                                     std::optional<tcp::endpoint> peer);
    // How serveRequests left the connection; filled in as it goes, so that a fault still
    // leaves what happened before it.
    struct Served {
        error_code ec;            // the error that ended the requests
        bool handshaken = false;  // TLS is up: the close sends close_notify
        bool upgraded = false;    // a handler took the connection over, and has ended
    };
    // The PROXY header (accepted: from our own port), the answer to plain HTTP and the TLS
    // handshake; out.handshaken says whether requests may follow.
    asio::awaitable<void> startTls(Conn &conn, TlsStream &stream, tcp::endpoint &remote, bool accepted,
                                   Served &out);
    asio::awaitable<void> serveRequests(Conn &conn, TlsStream &stream, tcp::endpoint &remote, bool accepted,
                                        Served &out);
    error_code beginShutdown();  // the source's close error, first call only
    void release(const std::shared_ptr<Conn> &conn);

    std::function<asio::any_io_executor()> pick_;
    std::function<bool(const asio::ip::address &)> proxyHeaderFrom_;
    std::optional<asio::ip::address> address_;
    std::function<void()> serving_;
    std::vector<asio::io_context *> workers_;
    ssl::context &tls_;
    const unsigned port_;
    const std::chrono::nanoseconds readTimeout_;
    const ServerLimits limits_;
    Strand strand_;  // the accept loop, the acceptor and the blocking entries' coroutines
    tcp::acceptor acceptor_;
    std::atomic<unsigned short> boundPort_{0};
    std::atomic<bool> closing_{false};

    std::mutex mu_;  // guards the fields below
    std::shared_ptr<ConnectionSource> source_;
    // One per worker context, each used on its own context only (beginShutdown posts the close).
    std::vector<std::unique_ptr<tcp::acceptor>> workerAcceptors_;
    std::unordered_set<std::shared_ptr<Conn>> conns_;  // connections the server still owns
    WaitGroup owned_;                                  // counts conns_, for the shutdown's wait
};

}  // namespace qvo
