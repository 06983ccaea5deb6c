// The file handler over one directory, with precompressed variants, and the download area.
#include "content/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "content/headers.h"
#include "content/open_beneath.h"
#include "content/serve_content.h"
#include "content/url_path.h"
#include "log.h"
#include "paths.h"
#include "posix_util.h"
#include "server/answers.h"
#include "settings.h"

namespace qvo {
namespace {

constexpr std::pair<std::string_view, std::string_view> kMimeTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".jxl", "image/jxl"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".zip", "application/zip"},
};

struct brHandler {
    std::string root;
};

// Opens root + name + suffix and describes it; an empty owner when either step fails, with
// err saying why. Non-blocking, so that a FIFO under the root cannot stall the request.
node::UniqueFd openUnder(const std::string &root, std::string_view name, std::string_view suffix,
                         struct stat &st, int &err) {
    std::string path;
    path.reserve(name.size() + suffix.size());
    path += name;
    path += suffix;
    node::UniqueFd fd =
        openServed(root, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, settings.confineroot);
    if (fd && ::fstat(fd.get(), &st) != 0) fd.reset();
    err = fd ? 0 : errno;
    return fd;
}

// A file that is not there, not a file, or not ours to read is not found. Anything else
// (descriptors or memory running out, an I/O error) is the server's trouble: telling the
// browser the file is missing would be wrong, and might be remembered.
http::message_generator openFailed(Exchange &ex, int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case EPERM:
        case ELOOP:
        case ENAMETOOLONG:
        case EXDEV:
        case ENXIO:
        case ENODEV: return notFoundAnswer(ex);
        case EMFILE:
        case ENFILE:
        case ENOMEM: return textAnswer(ex, http::status::service_unavailable, "503 Service Unavailable\n");
        default: return textAnswer(ex, http::status::internal_server_error, "500 Internal Server Error\n");
    }
}

http::message_generator serveFile(const brHandler &h, Exchange &ex) {
    std::string_view rawPath = splitTarget(ex.req.target()).path;
    std::string rooted;
    if (!rawPath.starts_with('/')) {
        rooted = "/" + std::string(rawPath);
        rawPath = rooted;
    }

    // Decoded once; everything below works on the decoded path. A malformed escape names
    // no file.
    std::string decoded;
    std::string_view upath = rawPath;
    if (rawPath.find('%') != std::string_view::npos) {
        if (!decodePath(rawPath, decoded)) return notFoundAnswer(ex);
        upath = decoded;
    }
    // Browsers resolve dot segments before sending; a ".." that arrives is an attempt to climb.
    if (upath.find('\0') != std::string_view::npos || hasDotDotElement(upath)) return notFoundAnswer(ex);

    std::string name = cleanPath(upath);
    if (pathExtension(upath) == ".br") return notFoundAnswer(ex);
    if (upath.ends_with("/index.html")) return localRedirect(ex, "./");
    const bool dirRequest = upath.ends_with('/');
    if (dirRequest) name += name == "/" ? "index.html" : "/index.html";

    struct stat st {};
    node::UniqueFd fd;
    bool brotli = false;
    int err = 0;
    if (!dirRequest && headerHas(ex.req, "Accept-Encoding", "br")) {
        fd = openUnder(h.root, name, ".br", st, err);
        if (fd && S_ISREG(st.st_mode))
            brotli = true;
        else
            fd.reset();
    }
    if (!fd) fd = openUnder(h.root, name, "", st, err);
    if (!fd) return openFailed(ex, err);

    if (S_ISDIR(st.st_mode)) {
        if (dirRequest) return notFoundAnswer(ex);
        auto last = upath.substr(upath.rfind('/') + 1);
        return localRedirect(ex, escapePathElement(last) + "/");
    }
    if (!S_ISREG(st.st_mode)) return notFoundAnswer(ex);

    auto type = qvoMimeType(pathExtension(name));
    return serveContent(ex, std::move(fd), st, name, type.value_or(std::string_view()), brotli);
}

asio::awaitable<Reply> ServeHTTP(std::shared_ptr<const brHandler> h, Exchange &ex) {
    logTrace();
    try {
        co_return serveFile(*h, ex);
    } catch (...) {
        logPanic("[qvofs]", std::current_exception());
    }
    co_return emptyAnswer(ex);
}

asio::awaitable<Reply> stripDownload(std::shared_ptr<const Handler> files, Exchange &ex) {
    constexpr std::string_view prefix = "/download";
    const auto parts = splitTarget(ex.req.target());
    if (!parts.path.starts_with(prefix)) co_return notFoundAnswer(ex);
    std::string stripped(parts.path.substr(prefix.size()));
    if (!parts.query.empty()) {
        stripped += '?';
        stripped += parts.query;
    }
    ex.req.target(stripped);
    co_return co_await (*files)(ex);
}

}  // namespace

std::optional<std::string_view> qvoMimeType(std::string_view ext) {
    for (const auto &[e, type] : kMimeTypes)
        if (e == ext) return type;
    return std::nullopt;
}

Handler qvoFileServer(std::string directory) {
    auto h = std::make_shared<const brHandler>(brHandler{std::move(directory)});
    return [h](Exchange &ex) { return ServeHTTP(h, ex); };
}

Handler downloadHandler(std::string directory) {
    auto files = std::make_shared<const Handler>(secureHeaders(qvoFileServer(std::move(directory))));
    return [files](Exchange &ex) { return stripDownload(files, ex); };
}

}  // namespace qvo
