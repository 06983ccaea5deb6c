/*
 * Serves plain HTTP for the metrics listener. MetricsServer::open parses the address, resolves it
 * and binds the acceptor, and start spawns acceptLoop on the acceptor's executor. Each accepted
 * socket runs its own answer coroutine, which reads request headers, builds a reply with respond
 * and writes it, repeating while keep-alive holds. open_ and slotFree_ are shared between the
 * accept step and each connection's completion handler: accepting waits while open_ is at the cap,
 * and a finished connection lowers open_ and cancels the timer. checkMetricsAddress uses the same
 * splitAddress parse as open, so an address that passes the check is one open can split.
 */
#include "metrics/metrics_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

#include "counters.h"
#include "log.h"
#include "metrics/exporter.h"
#include "options.h"
#include "server/accept_loop.h"
#include "server/deadline.h"

namespace qvo {
namespace {

// A scraper or balancer that stops talking or reading is dropped after this.
constexpr auto kExchangeLimit = std::chrono::seconds(10);

using Response = http::response<http::string_body>;

// Views into the caller's address string, valid only while that string lives.
struct HostPort {
    std::string_view host;
    std::string_view port;
};

// Splits at the last colon, so "[::1]:9100" gives host "::1" and port "9100". A result is returned
// only with a non-empty host, no leftover bracket and a numeric port of at most 65535.
std::optional<HostPort> splitAddress(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    HostPort hp{address.substr(0, colon), address.substr(colon + 1)};
    // Brackets are removed only as a matched pair; "[::1:9100" keeps its '[' and is rejected by
    // the check below.
    if (hp.host.starts_with('[') && hp.host.ends_with(']')) hp.host = hp.host.substr(1, hp.host.size() - 2);
    const auto port = parseUnsigned(hp.port);
    if (hp.host.empty() || hp.host.find_first_of("[]") != std::string_view::npos || !port || *port > 65535)
        return std::nullopt;
    return hp;
}

// The path of a target in origin form ("/metrics?x"), or in absolute form
// ("http://127.0.0.1:9100/metrics"), which a server must accept as well, a proxy's
// scraper sending it so.
std::string_view targetPath(std::string_view target) {
    if (!target.starts_with('/')) {
        const auto scheme = target.find("://");
        if (scheme == std::string_view::npos || !(beast::iequals(target.substr(0, scheme), "http") ||
                                                  beast::iequals(target.substr(0, scheme), "https")))
            return target;  // none we serve
        const auto pathStart = target.find_first_of("/?#", scheme + 3);
        if (pathStart == std::string_view::npos || target[pathStart] != '/') return "/";
        target.remove_prefix(pathStart);
    }
    // Drops the query and fragment, so "/metrics?x" and "/metrics#y" both serve the exposition.
    return target.substr(0, target.find_first_of("?#"));
}

// The path is checked before the method, so POST /other gets 404 while POST /metrics gets 405.
// /healthz turns to 503 once counters::draining() reports true.
Response respond(const http::request<http::empty_body> &req) {
    const std::string_view path = targetPath({req.target().data(), req.target().size()});
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    if (path != "/metrics" && path != "/healthz") {
        res.result(http::status::not_found);
        res.body() = "404 page not found\n";
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
        res.result(http::status::method_not_allowed);
        res.set(http::field::allow, "GET, HEAD");
        res.body() = "405 method not allowed\n";
    } else if (path == "/metrics") {
        res.set(http::field::content_type, kMetricsContentType);
        res.body() = metricsText();
    } else {
        const bool draining = counters::draining();
        res.result(draining ? http::status::service_unavailable : http::status::ok);
        res.body() = draining ? "draining" : "ok";
    }
    // Set on every answer, including 404 and 405, so that no cache between keeps a stale reading.
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    // Content-Length is fixed here from the full body; clearing the body afterwards for HEAD keeps
    // that length.
    res.prepare_payload();
    // The length stays that of the GET's body.
    if (req.method() == http::verb::head) res.body().clear();
    return res;
}

// One connection. The deadline is set again before each read and each write, so each step gets the
// full kExchangeLimit. The Deadline's callback closes the socket, which fails whatever read or
// write is pending, and the loop ends.
asio::awaitable<void> answer(tcp::socket sock) {
    Deadline deadline(sock.get_executor(), [&sock] {
        error_code ignored;
        sock.close(ignored);
    });
    // Kept across requests, so bytes read past one header, such as a pipelined request, stay for
    // the next parser.
    beast::flat_buffer buffer;
    for (;;) {
        // A new parser for each request. A header over 8 KiB fails the read and ends the
        // connection.
        http::request_parser<http::empty_body> parser;
        parser.header_limit(8 * 1024);
        deadline.set(Deadline::Clock::now() + kExchangeLimit);
        if (auto [ec, n] = co_await http::async_read_header(sock, buffer, parser, asTuple); ec) break;
        Response res = respond(parser.get());
        // A body (a POST's, say) is no request of ours: the answer is given all the same, and
        // the connection closes after it.
        const bool body = !parser.is_done();
        if (body) res.keep_alive(false);
        deadline.set(Deadline::Clock::now() + kExchangeLimit);
        if (auto [ec, n] = co_await http::async_write(sock, res, asTuple); ec) break;
        if (body) {
            // The body is read and dropped until the client closes or the time is up, so
            // that closing with it unread cannot reset the connection before the answer is read.
            error_code ignored;
            // Ends our side first, so the client sees the whole answer followed by end of stream.
            sock.shutdown(tcp::socket::shutdown_send, ignored);
            char sink[4096];
            for (;;) {
                // Ends only on an error: the client's close, or the socket being closed when the
                // deadline set before the write runs out.
                auto [ec, got] = co_await sock.async_read_some(asio::buffer(sink), asTuple);
                if (ec) co_return;
            }
        }
        // keep_alive follows the request, as set in respond; an HTTP/1.0 request without
        // keep-alive ends here after one answer.
        if (!res.keep_alive()) break;
    }
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// nullopt means the address is valid. For example, "localhost" has no colon and gets the error
// text.
std::optional<std::string> checkMetricsAddress(std::string_view address) {
    if (splitAddress(address)) return std::nullopt;
    return "invalid value \"" + std::string(address) + "\" for option -metrics: not host:port";
}

// numeric_service keeps the port a number, with no service-name lookup. Each resolved entry is
// tried in turn, and the acceptor is closed first so that a failed attempt does not carry over
// into the next. After the loop, ec holds the last attempt's error.
std::pair<std::string, std::unique_ptr<MetricsServer>> MetricsServer::open(asio::io_context &ioc,
                                                                           std::string_view address) {
    const std::string where = "metrics listener on " + std::string(address) + ": ";
    const auto hp = splitAddress(address);
    if (!hp) return {where + "not host:port", nullptr};
    std::unique_ptr<MetricsServer> server(new MetricsServer(ioc));
    tcp::acceptor &a = server->acceptor_;
    error_code ec;
    tcp::resolver resolver(ioc);
    const auto found = resolver.resolve(hp->host, hp->port, tcp::resolver::numeric_service, ec);
    if (ec) return {where + ec.message(), nullptr};
    // The first of the host's addresses that can be bound.
    for (const auto &entry : found) {
        error_code ignored;
        a.close(ignored);
        a.open(entry.endpoint().protocol(), ec);
        // Allows rebinding the port while earlier connections on it are still in TIME_WAIT.
        if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) a.bind(entry.endpoint(), ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return {std::string(), std::move(server)};
    }
    return {where + ec.message(), nullptr};
}

// The logged endpoint is the bound one, so a configured port 0 shows the port the kernel chose. An
// error from local_endpoint is not acted on.
void MetricsServer::start() {
    error_code ec;
    const tcp::endpoint ep = acceptor_.local_endpoint(ec);
    logln(LtInfo, "[metrics] Serving /metrics and /healthz on", endpointText(ep));
    // An exception escaping acceptLoop is logged with logPanic rather than propagated.
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(), [](std::exception_ptr e) {
        if (e) logPanic("[metrics]", e);
    });
}

asio::awaitable<void> MetricsServer::acceptLoop() {
    // Past the cap, connections wait in the listen queue, where they hold no descriptor.
    AcceptNext next = [this, accept = acceptFrom(acceptor_)](
                          tcp::socket &sock,
                          std::optional<tcp::endpoint> &peer) -> asio::awaitable<error_code> {
        while (open_ >= kMetricsConnectionsMax) co_await slotFree_.async_wait(asTuple);
        // Reached only once open_ is below kMetricsConnectionsMax. slotFree_ expires at
        // time_point::max, so only a cancel ends that wait, and the while checks the count again
        // afterwards.
        co_return co_await accept(sock, peer);
    };
    const auto ex = acceptor_.get_executor();
    AcceptLoop loop{
        "[metrics]", [ex] { return ex; }, std::move(next), [this] { return !acceptor_.is_open(); },
        [this](tcp::socket sock, std::optional<tcp::endpoint>) {
            // Counted before the task starts. The completion handler lowers the count whether
            // answer returned or threw, so the cap cannot leak slots.
            ++open_;
            asio::co_spawn(acceptor_.get_executor(), answer(std::move(sock)), [this](std::exception_ptr e) {
                if (e) logPanic("[metrics]", e);
                --open_;
                // Wakes the accept step if it is waiting at the cap.
                slotFree_.cancel();
            });
        }};
    // On an accept error the listener stops taking connections, while those already being answered
    // run on.
    const error_code ec = co_await runAcceptLoop(loop);
    if (ec) logln(LtError, "[metrics] accept error:", ec, "- no longer accepting");
}

}  // namespace qvo
