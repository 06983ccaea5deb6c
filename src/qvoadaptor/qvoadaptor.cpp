// Start-up, serving and the exit sequence of the web adaptor.
#include "qvoadaptor.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "buildinfo.h"
#include "content/favicon.h"
#include "content/file_server.h"
#include "content/headers.h"
#include "content/runtime.h"
#include "log.h"
#include "options.h"
#include "paths.h"
#include "pm/pm_channel.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/tls_context.h"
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
        auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        logln(LtDebug, "[signal] Received", signalName(sig), "- ignored, already shutting down");
    }
}

// The first signal runs c.
asio::awaitable<void> signalCall(asio::signal_set &signals, Done c) {
    auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    logln(LtWarn, "[signal] Received", signalName(sig));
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

// The contexts the connections run on, one thread each, so that a connection's work never
// passes from thread to thread (each hand-over wakes another thread). New connections are
// spread over them in turn.
class Workers {
public:
    Workers() {
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
    }
    asio::io_context &next() { return *contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]; }
    const std::vector<std::unique_ptr<asio::io_context>> &contexts() const { return contexts_; }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::atomic<unsigned> turn_{0};
};

// The threads: one for the main context (signals, accepting, the Proxy Manager channel)
// and one per worker context; stopped and joined on destruction.
class Pool {
public:
    Pool(asio::io_context &ioc, Workers &workers) {
        contexts_.push_back(&ioc);
        for (auto &w : workers.contexts()) contexts_.push_back(w.get());
    }
    ~Pool() { stop(); }
    void start() {
        for (asio::io_context *c : contexts_) {
            work_.push_back(asio::make_work_guard(*c));
            threads_.emplace_back([c] { c->run(); });
        }
    }
    void stop() {
        work_.clear();
        for (asio::io_context *c : contexts_) c->stop();
        for (auto &t : threads_) t.join();
        threads_.clear();
    }

private:
    std::vector<asio::io_context *> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// Signals that come after the last words must not change the exit status: with the pool
// joined, this thread is the only one left to receive them.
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

int mainTask(int argc, char **argv) {
    // 3. Options.
    ParseResult parsed = parseOptions(argc, argv, settings);
    if (parsed.outcome == ParseResult::Ok) {
        if (auto err = setTrustedProxies(settings.trustedproxies)) parsed = {ParseResult::Error, *err};
    }
    if (parsed.outcome != ParseResult::Ok) {
        if (parsed.outcome == ParseResult::Error) std::fprintf(stderr, "%s\n", parsed.error.c_str());
        std::fputs(usageText("qvoadaptor").c_str(), stderr);
        return parsed.outcome == ParseResult::Help ? kOrderly : kBadCommandLine;
    }
    setLogLevel(settings.loglevel);

    // 4.
    if (settings.versionAndExit) return kOrderly;

    // 5. An empty VAROR_HOME is a (relative) installation directory all the same.
    const char *home = std::getenv("VAROR_HOME");
    if (!home) {
        logAlways("VAROR_HOME not set");
        return fatal("Unable to start qvoadaptor: This qvoadaptor must be executed by Proxy Manager");
    }
    settings.varor_home = home;
    raiseDescriptorLimit();

    // 6, 7.
    settings.hstsHeader = "max-age=" + std::to_string(settings.hstsMaxAge);
    for (std::string *p : {&settings.cert, &settings.key, &settings.root, &settings.logdir})
        *p = replacehome(*p, settings.varor_home);

    // 8.
    if (!settings.standalone) {
        if (std::string err = logStart(settings.banner, settings.logdays); !err.empty()) return fatal(err);
    }

    // 9 to 11.
    settings.connectHost = "localhost:" + std::to_string(settings.connect);
    ssl::context tls = secureSuite();
    asio::io_context ioc;
    Workers workers;
    HttpServer server(ioc, tls, settings.listen, settings.conntimeout);
    server.spreadConnections([&workers]() -> asio::io_context & { return workers.next(); });

    // 12 to 14.
    router().handle("/favicon.ico", favicon);
    router().handle("/qvo12", adaptor);
    asio::signal_set signals(ioc);
    for (int s : kCaughtSignals) signals.add(s);
    router().handle("/download/",
                    downloadHandler(joinPath({settings.varor_home, "runtime", "qvoadaptor", "download"})));

    // 15.
    std::shared_ptr<QvoListener> listener;
    if (settings.standalone) {
        if (settings.listen == 0) return fatal("You must specify a listening port to use standalone mode");
        router().handle("/", secureHeaders(qvoFileServer(settings.root)));
    } else {
        error_code err;
        std::tie(listener, err) = QvoListener::NewQvoListener(ioc.get_executor());
        if (err) return fatal(err.message());
        router().handle("/", runtimeMux);
    }

    // 16. Declared last, the pool is stopped before anything it runs on goes away.
    Pool pool(ioc, workers);
    ServeError served;
    if (settings.listen != 0) {
        Done done = [&server, listener]() -> asio::awaitable<error_code> {
            error_code err = co_await server.asyncShutdown();
            if (!listener) co_return err;
            if (err) logln(LtError, err);
            co_return listener->Close();
        };
        asio::co_spawn(ioc, signalCall(signals, done), [](std::exception_ptr e) { logFault("[signal]", e); });
        if (listener)
            asio::co_spawn(ioc, watchPM(listener, done),
                           [](std::exception_ptr e) { logFault("[watchpm]", e); });
        pool.start();
        served = server.serveTLS(settings.cert, settings.key);
    } else {
        Done close = [listener]() -> asio::awaitable<error_code> { co_return listener->Close(); };
        asio::co_spawn(ioc, signalCall(signals, close),
                       [](std::exception_ptr e) { logFault("[signal]", e); });
        pool.start();
        served = server.serveTLS(listener, settings.cert, settings.key);
    }

    // 17. The exit sequence.
    logAlways(served.message());
    logAlways("Waiting for active connections to close");
    if (error_code err = server.shutdown()) logAlways(err);
    webSockGroup().wait();
    logAlways("Exiting");
    pool.stop();
    holdSignals();
    return kOrderly;
}

}  // namespace
}  // namespace qvo

int qvoadaptor_main(int argc, char **argv) {
    using namespace qvo;
    // 1, 2.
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
