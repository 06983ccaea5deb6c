/*
 * Opens a file under a served root, optionally confined beneath it. Confined opens resolve the
 * name with openat2 and RESOLVE_BENEATH from the root opened as an O_PATH directory. Without
 * openat2 (ENOSYS), openThenCheck opens normally, then compares the descriptor's /proc path with
 * the root's real path.
 */
#include "content/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qvo {
namespace {

// Where openat2 is missing: the file opened as usual, then where it really lies checked
// against the root's real path.
node::UniqueFd openThenCheck(int dir, const std::string &root, const char *rel, int flags) {
    node::UniqueFd fd(::openat(dir, rel, flags));
    if (!fd) return fd;
    std::unique_ptr<char, decltype(&std::free)> base(::realpath(root.c_str(), nullptr), &std::free);
    char link[64];
    char real[PATH_MAX + 1];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
    const ssize_t n = ::readlink(link, real, PATH_MAX);
    // errno is saved around the reset so the caller sees the failing call's error.
    if (!base || n < 0) {
        const int err = errno;
        fd.reset();
        errno = err;
        return fd;
    }
    const std::string_view where(real, static_cast<std::size_t>(n));
    const std::string_view top(base.get());
    // The match must end at a separator: root "/srv/a" does not contain "/srv/ab/x"; root "/"
    // contains every path.
    const bool inside = where == top || (where.starts_with(top) && (top == "/" || where[top.size()] == '/'));
    if (!inside) {
        fd.reset();
        errno = EXDEV;
    }
    return fd;
}

}  // namespace

node::UniqueFd openServed(const std::string &root, std::string_view name, int flags, bool confined) {
    const std::string base = root.empty() ? std::string(".") : root;
    if (!confined) return node::UniqueFd(::open((base + std::string(name)).c_str(), flags));

    node::UniqueFd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return dir;
    while (name.starts_with('/')) name.remove_prefix(1);
    const std::string rel = name.empty() ? std::string(".") : std::string(name);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH;
    long r;
    do r = ::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how);
    while (r < 0 && (errno == EINTR || errno == EAGAIN));
    if (r < 0 && errno == ENOSYS) return openThenCheck(dir.get(), base, rel.c_str(), flags);
    return node::UniqueFd(static_cast<int>(r));
}

}  // namespace qvo
