// Start-up, serving and the exit sequence of the web adaptor.
#include "qvoadaptor.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "buildinfo.h"
#include "content/content_options.h"
#include "content/favicon.h"
#include "content/file_cache.h"
#include "content/file_server.h"
#include "content/headers.h"
#include "content/runtime.h"
#include "counters.h"
#include "log.h"
#include "metrics/metrics_server.h"
#include "options.h"
#include "paths.h"
#include "pm/pm_channel.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/tls_context.h"
#include "server/trusted_proxies.h"
#include "session/bridge.h"
#include "settings.h"

namespace qvo {
namespace {

using Done = std::function<asio::awaitable<error_code>()>;

constexpr int kCaughtSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

const char *signalName(int sig) {
    switch (sig) {
        case SIGHUP: return "hangup";
        case SIGINT: return "interrupt";
        case SIGQUIT: return "quit";
        case SIGTERM: return "terminated";
        default: return "signal";
    }
}

// Exit statuses.
constexpr int kOrderly = 0;
constexpr int kFatal = 1;
constexpr int kBadCommandLine = 2;

int fatal(std::string_view message) {
    logAlways(message);
    return kFatal;
}

void logFault(std::string_view tag, std::exception_ptr e) {
    if (e) logPanic(tag, e);
}

// After the first signal, the others are caught and dropped, so that they can no longer
// end the process.
asio::awaitable<void> ignoreSignals(asio::signal_set &signals) {
    for (;;) {
        auto [ec, sig] = co_await signals.async_wait(asTuple);
        if (ec) co_return;
        logln(LtDebug, "[signal] Received", signalName(sig), "- ignored, already shutting down");
    }
}

// The first signal runs c.
asio::awaitable<void> signalCall(asio::signal_set &signals, Done c) {
    auto [ec, sig] = co_await signals.async_wait(asTuple);
    if (ec) co_return;
    logln(LtWarn, "[signal] Received", signalName(sig));
    counters::markDraining();
    asio::co_spawn(co_await asio::this_coro::executor, ignoreSignals(signals), asio::detached);
    if (error_code err = co_await c()) logln(LtError, err);
}

// With our own port in PM mode nothing may be handed over: such connections are closed
// at once, and the end of the PM channel ends serving.
asio::awaitable<void> watchPM(std::shared_ptr<QvoListener> listener, Done done) {
    error_code ec;
    for (;;) {
        tcp::socket sock(co_await asio::this_coro::executor);
        ec = co_await listener->Accept(sock);
        if (ec) break;
        error_code ignored;
        sock.close(ignored);
    }
    logln(LtError, ec);
    if (error_code err = co_await done()) logln(LtError, err);
}

// The PM channel's handovers as the server's source of connections.
class HandedOver : public ConnectionSource {
public:
    explicit HandedOver(std::shared_ptr<QvoListener> listener) : listener_(std::move(listener)) {}
    asio::awaitable<error_code> accept(tcp::socket &out) override { return listener_->Accept(out); }
    error_code close() override { return listener_->Close(); }

private:
    std::shared_ptr<QvoListener> listener_;
};

// The contexts the connections run on, one thread each, so that a connection's work never
// passes from thread to thread (each hand-over wakes another thread) and needs no strand.
// On our own port each of them accepts its own connections (see http_server.h).
class Workers {
public:
    Workers() {
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
    }
    ~Workers() { stop(); }
    std::vector<asio::io_context *> contexts() const {
        std::vector<asio::io_context *> out;
        for (auto &c : contexts_) out.push_back(c.get());
        return out;
    }
    void start() {
        for (auto &c : contexts_) {
            work_.push_back(asio::make_work_guard(*c));
            threads_.emplace_back([&ctx = *c] { ctx.run(); });
        }
    }
    void stop() {
        work_.clear();
        for (auto &c : contexts_) c->stop();
        for (auto &t : threads_) t.join();
        threads_.clear();
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// Signals that come after the last words must not change the exit status: with the
// workers joined, this thread is the only one left to receive them.
void holdSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCaughtSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Every connection and every session costs descriptors; the soft limit (often 1024) would
// cap the server long before the system does. Nothing here uses select().
void raiseDescriptorLimit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Blocks from 128 KiB up are mapped on their own and unmapped when freed. glibc's default
// threshold moves: it rises to the size of each such block freed, so after the first session
// the bridge's browser-reader buffers (just over 128 KiB) came from the arenas, whose pages,
// once touched by one session, stay resident under the next: at a steady 400 sessions, RSS
// rose from 57 to 101 MiB in 6 minutes, the arenas' size flat. Set, the threshold stays put
// (60 to 78 MiB in the same run).
constexpr int kMmapThreshold = 128 * 1024;

void pinMmapThreshold() { ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold); }

// Serving until it ends, then the exit sequence: the server's requests in progress, then
// the WebSocket sessions, are waited for without a deadline.
asio::awaitable<void> serveThenExit(HttpServer &server, std::shared_ptr<QvoListener> listener) {
    // With our own port the listener only watches the PM channel (watchPM); without one
    // the server accepts what the channel hands over.
    // Named rather than a ?: temporary inside the co_await: g++ 12 destroys such a temporary
    // twice.
    std::shared_ptr<ConnectionSource> accepting;
    if (settings.listen == 0) accepting = std::make_shared<HandedOver>(std::move(listener));
    ServeError served = co_await server.asyncServeTLS(std::move(accepting), settings.cert, settings.key);
    counters::markDraining();
    logAlways(served.message());
    logAlways("Waiting for active connections to close");
    if (error_code err = co_await server.asyncShutdown()) logAlways(err);
    co_await webSockGroup().wait();
    logAlways("Exiting");
}

// What the content layer serves by, from the settings as start-up has completed them.
ContentOptions contentOptions() {
    ContentOptions o;
    o.root = settings.root;
    o.downloadDir = joinPath({settings.varor_home, "runtime", "qvoadaptor", "download"});
    if (settings.hstsMaxAge != 0) o.hstsHeader = settings.hstsHeader;
    o.confineRoot = settings.confineroot;
    o.cache = std::make_shared<FileCache>(settings.cachesize);
    return o;
}

int mainTask(int argc, char **argv) {
    ParseResult parsed = parseOptions(argc, argv, settings);
    if (parsed.outcome == ParseResult::Ok) {
        if (auto err = setTrustedProxies(settings.trustedproxies)) parsed = {ParseResult::Error, *err};
        if (auto err = settings.metrics.empty() ? std::nullopt : checkMetricsAddress(settings.metrics))
            parsed = {ParseResult::Error, *err};
    }
    if (parsed.outcome != ParseResult::Ok) {
        if (parsed.outcome == ParseResult::Error) std::fprintf(stderr, "%s\n", parsed.error.c_str());
        std::fputs(usageText("qvoadaptor").c_str(), stderr);
        return parsed.outcome == ParseResult::Help ? kOrderly : kBadCommandLine;
    }
    setLogLevel(settings.loglevel);

    // -version has printed the banner already; nothing else is read, not even the environment.
    if (settings.versionAndExit) return kOrderly;

    // Every path below hangs off the installation directory. An empty VAROR_HOME is a
    // (relative) installation directory all the same.
    const char *home = std::getenv("VAROR_HOME");
    if (!home) {
        logAlways("VAROR_HOME not set");
        return fatal("Unable to start qvoadaptor: This qvoadaptor must be executed by Proxy Manager");
    }
    settings.varor_home = home;
    raiseDescriptorLimit();
    pinMmapThreshold();

    settings.hstsHeader = "max-age=" + std::to_string(settings.hstsMaxAge);
    for (std::string *p : {&settings.cert, &settings.key, &settings.root, &settings.logdir})
        *p = replacehome(*p, settings.varor_home);

    // Stand-alone, the log stays on standard error.
    if (!settings.standalone) {
        if (std::string err = logStart(settings.banner, settings.logdays); !err.empty()) return fatal(err);
    }

    settings.connectHost = "localhost:" + std::to_string(settings.connect);
    ssl::context tls = secureSuite();
    asio::io_context ioc(1);  // the main context, run by this thread
    Workers workers;
    HttpServer server(ioc, tls, settings.listen, settings.conntimeout);
    server.spreadConnections(workers.contexts());
    if (settings.proxyprotocol) server.expectProxyHeaders(isTrustedProxy);

    const ContentOptions content = contentOptions();
    router().handle("/favicon.ico", favicon);
    router().handle("/qvo12", bridgeWebSocket);
    // Caught from here on, so that no signal ends the process without the exit sequence.
    asio::signal_set signals(ioc);
    for (int s : kCaughtSignals) signals.add(s);
    router().handle("/download/", downloadHandler(content));

    std::shared_ptr<QvoListener> listener;
    if (settings.standalone) {
        if (settings.listen == 0) return fatal("You must specify a listening port to use standalone mode");
        router().handle("/", secureHeaders(content, qvoFileServer(content, content.root)));
    } else {
        error_code err;
        std::tie(err, listener) = QvoListener::NewQvoListener(ioc.get_executor());
        if (err) return fatal(err.message());
        router().handle("/", runtimeMux(content));
    }

    std::unique_ptr<MetricsServer> metrics;
    if (!settings.metrics.empty()) {
        std::string err;
        std::tie(err, metrics) = MetricsServer::open(ioc, settings.metrics);
        if (!metrics) return fatal(err);
        metrics->start();
    }

    // What the first signal does. With our own port: the server's shutdown, and in PM mode
    // the channel's close after it; without one, closing the channel ends the serving.
    Done done;
    if (settings.listen != 0) {
        done = [&server, listener]() -> asio::awaitable<error_code> {
            error_code err = co_await server.asyncShutdown();
            if (!listener) co_return err;
            if (err) logln(LtError, err);
            co_return listener->Close();
        };
        if (listener)
            asio::co_spawn(ioc, watchPM(listener, done),
                           [](std::exception_ptr e) { logFault("[watchpm]", e); });
    } else {
        done = [listener]() -> asio::awaitable<error_code> { co_return listener->Close(); };
    }
    asio::co_spawn(ioc, signalCall(signals, done), [](std::exception_ptr e) { logFault("[signal]", e); });

    std::exception_ptr fault;
    asio::co_spawn(ioc, serveThenExit(server, listener), [&](std::exception_ptr e) {
        fault = e;
        ioc.stop();  // the signal, heartbeat and watch tasks end with the process
    });
    workers.start();
    ioc.run();
    workers.stop();
    holdSignals();
    if (fault) std::rethrow_exception(fault);
    return kOrderly;
}

}  // namespace
}  // namespace qvo

int qvoadaptor_main(int argc, char **argv) {
    using namespace qvo;
    // The banner and the notice go out on every start, before the options are looked at.
    settings.banner = bannerText();
    std::printf("%s\n%s\n", settings.banner.c_str(), noticeText());
    std::fflush(stdout);

    int status;
    try {
        status = mainTask(argc, argv);
    } catch (...) {
        logPanic("[main]", std::current_exception());
        status = kOrderly;
    }
    logStop();
    return status;
}
