#include "file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "debug_print.h"
#include "posix_util.h"

namespace node {

namespace {

constexpr std::uint32_t kFileCategory = 8;

bool writeAll(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

int copyFileByName(const char *src, const char *dst) {
    if (src == nullptr || dst == nullptr) return 0;
    debugPrintL(kFileCategory, "Copying\n\tfrom: \"%s\"\n\tto:   \"%s\"\n", src, dst);

    UniqueFd in(::open(src, O_RDONLY | O_CLOEXEC));
    if (!in) return 0;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return 0;

    // O_EXCL: an existing file or link at dst is never opened or followed.
    UniqueFd out(::open(dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & S_IRWXU));
    if (!out) return 0;

    bool ok = true;
    char buf[1024];
    for (;;) {
        const ssize_t r = ::read(in.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ok = false;
            break;
        }
        if (r == 0) break;
        if (!writeAll(out.get(), buf, static_cast<std::size_t>(r))) {
            ok = false;
            break;
        }
    }
    if (::close(out.release()) != 0) ok = false;
    if (!ok) {
        // A cut-short copy must not pass for a whole one.
        ::unlink(dst);
        return 0;
    }
    return 1;
}

int deleteFile(const char *path) {
    debugPrintL(kFileCategory, "Deleting disk file: \"%s\"\n", path);
    return ::unlink(path) == 0 ? 1 : 0;
}

}  // namespace node
