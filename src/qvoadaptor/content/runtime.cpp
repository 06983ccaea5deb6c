// The web client by version: "/dudared-<ver>/..." is served from <root>/qvoproxy-<ver>,
// whose handler is registered with the router the first time the version is asked for.
#include "content/runtime.h"

#include <sys/stat.h>

#include <exception>
#include <mutex>

#include "content/file_server.h"
#include "content/headers.h"
#include "log.h"
#include "log_text.h"
#include "paths.h"
#include "server/answers.h"
#include "server/router.h"
#include "server/url_path.h"

namespace qvo {
namespace {

std::mutex addPathLock;

asio::awaitable<Reply> plainNotFound(Exchange &ex) { co_return notFoundAnswer(ex); }

// What the "/" handler keeps: its options and its not-found answer, made once.
struct Mux {
    explicit Mux(const ContentOptions &o)
        : options(o), notFound(std::make_shared<const Handler>(secureHeaders(o, plainNotFound))) {}

    ContentOptions options;
    std::shared_ptr<const Handler> notFound;
};

std::shared_ptr<const Handler> getRuntime(const Mux &mux, Exchange &ex) {
    logTrace();
    const auto rawPath = splitTarget(ex.req.target()).path;
    std::string path;
    if (!decodePath(rawPath, path)) return mux.notFound;

    constexpr std::string_view prefix = "/dudared-";
    if (path.size() <= 8 || !path.starts_with(prefix)) return mux.notFound;
    // The version is one path element: an empty one or one reaching past a "/" would let
    // the request pick a directory outside the packages.
    std::string_view rest = std::string_view(path).substr(prefix.size());
    std::string_view ver = rest.substr(0, rest.find('/'));
    if (ver.empty() || ver.find('\0') != std::string_view::npos) return mux.notFound;

    const std::string base = "/qvoproxy-" + std::string(ver);
    const std::string dir = joinPath({mux.options.root, base});
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        logln(LtInfo, "runtime", "Received a request for missing version", logSafe(ver));
        return mux.notFound;
    }

    std::lock_guard lock(addPathLock);
    if (auto m = router().match(path); m.handler && m.pattern.size() > 1) return m.handler;
    // The version's pattern may be registered while this path (the version without its
    // trailing "/") still routes to "/": use it rather than registering it again.
    std::string pattern = std::string(prefix) + std::string(ver) + "/";
    if (auto m = router().match(pattern); m.handler && m.pattern == pattern) return m.handler;
    auto h = std::make_shared<const Handler>(secureHeaders(mux.options, qvoFileServer(mux.options, dir)));
    router().handle(pattern, *h);
    return h;
}

asio::awaitable<Reply> runtimeMux(std::shared_ptr<const Mux> mux, Exchange &ex) {
    logTrace();
    try {
        auto h = getRuntime(*mux, ex);
        co_return co_await (*h)(ex);
    } catch (...) {
        logPanic("[mux]", std::current_exception());
    }
    co_return emptyAnswer(ex);
}

}  // namespace

std::shared_ptr<const Handler> getRuntime(const ContentOptions &options, Exchange &ex) {
    return getRuntime(Mux(options), ex);
}

Handler runtimeMux(const ContentOptions &options) {
    auto mux = std::make_shared<const Mux>(options);
    return [mux](Exchange &ex) { return runtimeMux(mux, ex); };
}

}  // namespace qvo
