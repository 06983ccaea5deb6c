// Start-up, serving and the exit sequence of the web adaptor.
#include "qvoadaptor.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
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
#include "session/session_options.h"
#include "session/session_registry.h"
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

// The service manager's notify protocol (READY=1, STOPPING=1, STATUS=...); nothing when the
// adaptor was not started with NOTIFY_SOCKET.
void notifyManager(const std::string &state) { sd_notify(0, state.c_str()); }

std::string sessionsText(std::size_t n) { return std::to_string(n) + (n == 1 ? " session" : " sessions"); }

// The drain's bound: the sessions still open then are closed.
asio::awaitable<void> closeAtBound(asio::steady_timer &bound) {
    auto [ec] = co_await bound.async_wait(asTuple);
    if (ec) co_return;
    if (std::size_t closed = sessionRegistry().closeAll())
        logAlways("Drain time-out: closed " + sessionsText(closed));
}

asio::awaitable<void> markEnded(bool *ended, asio::steady_timer *tick) {
    co_await webSockGroup().wait();
    *ended = true;
    tick->cancel();
}

// The exit sequence's start, whichever comes first (a signal, the end of serving), and its
// wait for the WebSocket sessions. Used on the main context only.
class ExitSequence {
public:
    explicit ExitSequence(asio::io_context &ioc) : bound_(ioc) {}

    // First call only: draining from now on, the service manager told, the drain's bound set.
    void begin() {
        if (std::exchange(begun_, true)) return;
        counters::markDraining();
        notifyManager("STOPPING=1");
        if (settings.draintimeout.count() <= 0) return;
        bound_.expires_after(settings.draintimeout);
        asio::co_spawn(bound_.get_executor(), closeAtBound(bound_), [](std::exception_ptr e) {
            if (e) logPanic("[drain]", e);
        });
    }

    // Until the sessions have ended; the count open goes to the service manager every second.
    asio::awaitable<void> waitForSessions() {
        if (std::size_t open = sessionRegistry().size())
            logAlways("Draining: " + sessionsText(open) + " open");
        if (webSockGroup().count() == 0) co_return;
        asio::steady_timer tick(bound_.get_executor());
        bool ended = false;
        asio::co_spawn(bound_.get_executor(), markEnded(&ended, &tick), asio::detached);
        while (!ended) {
            notifyManager("STATUS=draining: " + sessionsText(sessionRegistry().size()) + " open");
            tick.expires_after(std::chrono::seconds(1));
            co_await tick.async_wait(asTuple);
        }
    }

private:
    bool begun_ = false;
    asio::steady_timer bound_;
};

// After the first signal, the others are caught and dropped, so that they can no longer
// end the process.
asio::awaitable<void> ignoreSignals(asio::signal_set &signals) {
    for (;;) {
        auto [ec, sig] = co_await signals.async_wait(asTuple);
        if (ec) co_return;
        logln(LtDebug, "[signal] Received", signalName(sig), "- ignored, already shutting down");
    }
}

// The first signal begins the exit sequence and runs c.
asio::awaitable<void> signalCall(asio::signal_set &signals, ExitSequence &exit, Done c) {
    auto [ec, sig] = co_await signals.async_wait(asTuple);
    if (ec) co_return;
    logln(LtWarn, "[signal] Received", signalName(sig));
    exit.begin();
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

// Blocks below the threshold (TLS records, the library's and the proxy's buffers) come from
// the arenas, and the pages that ended sessions freed there stay resident until something
// trims them: under a steady 1000 sessions with churn RSS kept rising for the whole hour
// (108 MiB at 1 minute, 163 at 11), though the blocks in use stayed level. Every
// kTrimInterval the free pages go back to the system; a trim takes milliseconds.
constexpr auto kTrimInterval = std::chrono::seconds(30);

asio::awaitable<void> trimAllocator() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kTrimInterval);
        if (auto [ec] = co_await timer.async_wait(asTuple); ec) co_return;
        ::malloc_trim(0);
    }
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

// What the session layer works by, from the settings as start-up has completed them.
SessionOptions givenSessionOptions() {
    SessionOptions o;
    o.connectHost = settings.connectHost;
    o.dialLimit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.conntimeout);
    o.standalone = settings.standalone;
    o.cert = settings.cert;
    return o;
}

// The command line, checked, and the log level; an exit status when the process ends here
// (-h, a bad command line).
std::optional<int> readCommandLine(int argc, char **argv) {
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
    return std::nullopt;
}

// The environment, the derived settings and, in PM mode, the log file; an exit status when
// one of them fails.
std::optional<int> settle() {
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
    return std::nullopt;
}

// One run of the adaptor: its listeners opened, serving, then the exit sequence.
class Adaptor {
public:
    Adaptor();
    // The routes, the signals, the PM channel or the site, the metrics listener; an exit
    // status when one of them cannot be had.
    std::optional<int> open();
    // Serving and the exit sequence, on this thread and the workers'; the exit status.
    int run();

private:
    std::optional<int> openListener();
    std::optional<int> openMetrics();
    Done exitTrigger();
    asio::awaitable<int> serveThenExit();

    ssl::context tls_;
    asio::io_context ioc_{1};  // the main context, run by this thread
    Workers workers_;
    HttpServer server_;
    std::optional<asio::signal_set> signals_;
    std::shared_ptr<QvoListener> listener_;
    std::unique_ptr<MetricsServer> metrics_;
    ContentOptions content_;
    ExitSequence exit_{ioc_};
    std::atomic<bool> served_{false};  // serving began
};

Adaptor::Adaptor() : tls_(secureSuite()), server_(ioc_, tls_, settings.listen, settings.conntimeout) {
    server_.spreadConnections(workers_.contexts());
    if (settings.proxyprotocol) server_.expectProxyHeaders(isTrustedProxy);
    if (!settings.listenHost.empty()) server_.listenAddress(asio::ip::make_address(settings.listenHost));
    // The PM channel and the metrics listener are open before serving begins: once it has,
    // every listener serves.
    server_.whenServing([this] {
        served_ = true;
        notifyManager("READY=1");
    });
}

std::optional<int> Adaptor::open() {
    router().handle("/favicon.ico", favicon);
    setSessionOptions(givenSessionOptions());
    router().handle("/qvo12", bridgeWebSocket);
    // Caught from here on, so that no signal ends the process without the exit sequence.
    signals_.emplace(ioc_);
    for (int s : kCaughtSignals) signals_->add(s);
    content_ = contentOptions();
    router().handle("/download/", downloadHandler(content_));
    if (auto status = openListener()) return status;
    return openMetrics();
}

std::optional<int> Adaptor::openListener() {
    if (settings.standalone) {
        if (settings.listen == 0) return fatal("You must specify a listening port to use standalone mode");
        router().handle("/", secureHeaders(content_, qvoFileServer(content_, content_.root)));
    } else {
        error_code err;
        std::tie(err, listener_) = QvoListener::NewQvoListener(ioc_.get_executor());
        if (err) return fatal(err.message());
        router().handle("/", runtimeMux(content_));
    }
    return std::nullopt;
}

std::optional<int> Adaptor::openMetrics() {
    if (settings.metrics.empty()) return std::nullopt;
    std::string err;
    std::tie(err, metrics_) = MetricsServer::open(ioc_, settings.metrics);
    if (!metrics_) return fatal(err);
    metrics_->start();
    return std::nullopt;
}

// What the first signal does. With our own port: the server's shutdown, and in PM mode the
// channel's close after it; without one, closing the channel ends the serving.
Done Adaptor::exitTrigger() {
    if (settings.listen == 0)
        return [listener = listener_]() -> asio::awaitable<error_code> { co_return listener->Close(); };
    return [&server = server_, listener = listener_]() -> asio::awaitable<error_code> {
        error_code err = co_await server.asyncShutdown();
        if (!listener) co_return err;
        if (err) logln(LtError, err);
        co_return listener->Close();
    };
}

// Serving until it ends, then the exit sequence: the server's requests in progress, then
// the WebSocket sessions, are waited for; the sessions as long as -draintimeout allows.
asio::awaitable<int> Adaptor::serveThenExit() {
    // With our own port the listener only watches the PM channel (watchPM); without one
    // the server accepts what the channel hands over.
    // Named rather than a ?: temporary inside the co_await: g++ 12 destroys such a temporary
    // twice.
    std::shared_ptr<ConnectionSource> accepting;
    if (settings.listen == 0) accepting = std::make_shared<HandedOver>(listener_);
    ServeError served = co_await server_.asyncServeTLS(std::move(accepting), settings.cert, settings.key);
    exit_.begin();
    logAlways(served.message());
    logAlways("Waiting for active connections to close");
    if (error_code err = co_await server_.asyncShutdown()) logAlways(err);
    co_await exit_.waitForSessions();
    logAlways("Exiting");
    // Stand-alone, no Proxy Manager watches the start: one that never served has failed.
    const bool neverServed = !served_ && served.code != AdaptorErr::ServerClosed;
    co_return settings.standalone &&neverServed ? kFatal : kOrderly;
}

int Adaptor::run() {
    Done done = exitTrigger();
    if (settings.listen != 0 && listener_)
        asio::co_spawn(ioc_, watchPM(listener_, done),
                       [](std::exception_ptr e) { logFault("[watchpm]", e); });
    asio::co_spawn(ioc_, signalCall(*signals_, exit_, done),
                   [](std::exception_ptr e) { logFault("[signal]", e); });

    asio::co_spawn(ioc_, trimAllocator(), asio::detached);

    std::exception_ptr fault;
    int status = kOrderly;
    asio::co_spawn(ioc_, serveThenExit(), [&](std::exception_ptr e, int s) {
        fault = e;
        status = s;
        ioc_.stop();  // the signal, heartbeat and watch tasks end with the process
    });
    workers_.start();
    ioc_.run();
    workers_.stop();
    holdSignals();
    if (fault) std::rethrow_exception(fault);
    return status;
}

int mainTask(int argc, char **argv) {
    if (auto status = readCommandLine(argc, argv)) return *status;
    // -version has printed the banner already; nothing else is read, not even the environment.
    if (settings.versionAndExit) return kOrderly;
    if (auto status = settle()) return *status;
    Adaptor adaptor;
    if (auto status = adaptor.open()) return *status;
    return adaptor.run();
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
