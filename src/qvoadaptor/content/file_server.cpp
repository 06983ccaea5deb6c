// The file handler over one directory, with precompressed variants, and the download area.
#include "content/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "content/content_types.h"
#include "content/file_cache.h"
#include "content/headers.h"
#include "content/open_beneath.h"
#include "content/serve_content.h"
#include "log.h"
#include "paths.h"
#include "posix_util.h"
#include "server/answers.h"
#include "server/date_header.h"
#include "server/url_path.h"

namespace qvo {
namespace {

struct brHandler {
    std::string root;
    bool confineRoot;
    std::shared_ptr<FileCache> cache;  // null: none

    bool caching() const { return cache && cache->enabled(); }
};

// Opens root + name + suffix and describes it; an empty owner when either step fails, with
// err saying why. Non-blocking, so that a FIFO under the root cannot stall the request.
node::UniqueFd openUnder(const brHandler &h, std::string_view name, std::string_view suffix, struct stat &st,
                         int &err) {
    std::string path;
    path.reserve(name.size() + suffix.size());
    path += name;
    path += suffix;
    node::UniqueFd fd = openServed(h.root, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, h.confineRoot);
    if (fd && ::fstat(fd.get(), &st) != 0) fd.reset();
    err = fd ? 0 : errno;
    return fd;
}

// What a request's cache lookups share: the name the file is opened under, which is also
// its key in the cache. One buffer per thread; a request uses it without suspending.
const std::string &servedPath(const std::string &root, std::string_view name, std::string_view suffix) {
    thread_local std::string path;
    path.assign(root.empty() ? std::string_view(".") : std::string_view(root));
    path += name;
    path += suffix;
    return path;
}

// Describes the file an open of root + name + suffix would give, resolved the same way (with
// -confineroot beneath the root), without opening it for reading. The cached copy is used
// only when this finds the very version it was read from; see file_cache.h.
std::shared_ptr<const CachedFile> keptCopy(const brHandler &h, std::string_view name, std::string_view suffix,
                                           bool &regular) {
    const std::string &root = h.root;
    const std::string &path = servedPath(root, name, suffix);
    struct stat st {};
    bool found;
    if (h.confineRoot) {
        std::string_view rel(path);
        rel.remove_prefix(root.empty() ? 1 : root.size());
        node::UniqueFd fd = openServed(root, rel, O_PATH | O_CLOEXEC, true);
        found = fd && ::fstat(fd.get(), &st) == 0;
    } else {
        found = ::stat(path.c_str(), &st) == 0;
    }
    regular = found && S_ISREG(st.st_mode);
    if (!regular) return nullptr;
    return h.cache->find(path, FileId::of(st));
}

// Reads the open regular file into the cache when it may be kept there; null when not (too
// big, changed too recently to trust its times, or changed while being read).
std::shared_ptr<const CachedFile> keep(const brHandler &h, std::string_view name, std::string_view suffix,
                                       int fd, const struct stat &st, std::string_view given, bool brotli) {
    FileCache &cache = *h.cache;
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > cache.maxFile() ||
        !FileCache::settled(st.st_ctim, std::time(nullptr)))
        return nullptr;
    auto f = std::make_shared<CachedFile>();
    f->id = FileId::of(st);
    try {
        f->content = ByteBlock(static_cast<std::size_t>(st.st_size));
        preadFully(fd, f->content.data(), f->content.size(), 0);
    } catch (const std::exception &) {
        return nullptr;  // the answer from the file itself says what is wrong, or memory ran short
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0 || !(FileId::of(after) == f->id)) return nullptr;
    f->contentType = given.empty() ? guessContentType(name, fd, brotli) : given;
    if (auto mt = lastModifiedTime(st.st_mtim)) f->lastModified = httpDate(*mt);
    cache.insert(servedPath(h.root, name, suffix), f);
    return f;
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
    const bool caching = h.caching();
    bool regular = true;
    if (!dirRequest && headerHas(ex.req, "Accept-Encoding", "br")) {
        if (caching) {
            if (auto kept = keptCopy(h, name, ".br", regular)) return serveContent(ex, std::move(kept), true);
        }
        // Where the name gives no regular file, opening it would give none either.
        if (regular) {
            fd = openUnder(h, name, ".br", st, err);
            if (fd && S_ISREG(st.st_mode))
                brotli = true;
            else
                fd.reset();
        }
    }
    if (!fd && caching) {
        if (auto kept = keptCopy(h, name, "", regular)) return serveContent(ex, std::move(kept), false);
    }
    if (!fd) fd = openUnder(h, name, "", st, err);
    if (!fd) return openFailed(ex, err);

    if (S_ISDIR(st.st_mode)) {
        if (dirRequest) return notFoundAnswer(ex);
        auto last = upath.substr(upath.rfind('/') + 1);
        return localRedirect(ex, escapePathElement(last) + "/");
    }
    if (!S_ISREG(st.st_mode)) return notFoundAnswer(ex);

    const std::string_view type = qvoMimeType(pathExtension(name)).value_or(std::string_view());
    if (caching) {
        if (auto kept = keep(h, name, brotli ? ".br" : "", fd.get(), st, type, brotli))
            return serveContent(ex, std::move(kept), brotli);
    }
    return serveContent(ex, std::move(fd), st, name, type, brotli);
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

Handler qvoFileServer(const ContentOptions &options, std::string directory) {
    auto h = std::make_shared<const brHandler>(
        brHandler{std::move(directory), options.confineRoot, options.cache});
    return [h](Exchange &ex) { return ServeHTTP(h, ex); };
}

Handler downloadHandler(const ContentOptions &options) {
    auto files =
        std::make_shared<const Handler>(secureHeaders(options, qvoFileServer(options, options.downloadDir)));
    return [files](Exchange &ex) { return stripDownload(files, ex); };
}

}  // namespace qvo
