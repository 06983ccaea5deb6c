// Replacing one account's password in the shadow file through a complete new copy and a rename.
#include <crypt.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "methods.h"
#include "posix_util.h"
#include "trace.h"

namespace qvoauth {

namespace {

constexpr const char *kShadow = "/etc/shadow";
constexpr const char *kNewShadow = "/etc/nshadow";

// Held from creating the new file to the rename, so that concurrent changes never lose each other.
class PasswordFileLock {
public:
    PasswordFileLock() : held_(::lckpwdf() == 0) {}
    ~PasswordFileLock() {
        if (held_) ::ulckpwdf();
    }
    PasswordFileLock(const PasswordFileLock &) = delete;
    PasswordFileLock &operator=(const PasswordFileLock &) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// One line of in, with its newline, into line (grown as needed): its length, or -1 at the end
// or on an error. The buffer stays owned by line whatever getline did with it.
ssize_t readLine(std::FILE *in, node::UniqueMalloc<char> &line, std::size_t &cap) {
    char *p = line.release();
    const ssize_t n = ::getline(&p, &cap, in);
    line.reset(p);
    return n;
}

// The algorithm prefix of a stored hash; null (the system's default) for hashes without one.
std::string hashPrefix(const char *hash) {
    if (hash == nullptr || hash[0] != '$') return {};
    const char *end = std::strchr(hash + 1, '$');
    return end ? std::string(hash, static_cast<std::size_t>(end - hash + 1)) : std::string{};
}

// A new hash of towhat in the algorithm of oldHash; empty when no salt or hash could be made.
std::string newHash(const char *oldHash, const char *towhat) {
    const std::string prefix = hashPrefix(oldHash);
    errno = 0;
    const node::UniqueMalloc<char> salt(
        ::crypt_gensalt_ra(prefix.empty() ? nullptr : prefix.c_str(), 0, nullptr, 0));
    if (!salt) {
        const int err = errno;
        trace(3, "crypt_gensalt: failed with errno=%d %s", err, std::strerror(err));
        return {};
    }
    struct crypt_data cd {};
    const char *h = ::crypt_r(towhat, salt.get(), &cd);
    std::string result = (h != nullptr && h[0] != '*') ? h : "";
    ::explicit_bzero(salt.get(), std::strlen(salt.get()));
    ::explicit_bzero(&cd, sizeof cd);
    return result;
}

// Copies in to out, giving every entry named forwho the new password. False when the copy is
// incomplete or forwho's entry was not replaced.
bool copyEntries(std::FILE *in, std::FILE *out, const char *forwho, const char *towhat) {
    const long today = static_cast<long>(std::time(nullptr) / 86400);
    bool replaced = false;
    node::UniqueMalloc<char> line;
    std::size_t cap = 0;
    ssize_t n;
    while ((n = readLine(in, line, cap)) >= 0) {
        std::string text(line.get(), static_cast<std::size_t>(n));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        struct spwd sp {};
        struct spwd *parsed = nullptr;
        std::string buf(text.size() + 256, '\0');
        const bool ok = ::sgetspent_r(text.c_str(), &sp, buf.data(), buf.size(), &parsed) == 0 && parsed;
        if (!ok || std::strcmp(sp.sp_namp, forwho) != 0) {
            // Every other line, parsable or not, goes through byte for byte.
            if (std::fwrite(line.get(), 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n))
                return false;
            continue;
        }
        std::string hash = newHash(sp.sp_pwdp, towhat);
        if (hash.empty()) return false;
        sp.sp_pwdp = hash.data();
        sp.sp_lstchg = today;
        const int put = ::putspent(&sp, out);
        ::explicit_bzero(hash.data(), hash.size());
        if (put != 0) return false;
        replaced = true;
    }
    // A read error would silently drop the rest of the file.
    return !std::ferror(in) && replaced;
}

}  // namespace

int update_shadow(const char *forwho, const char *towhat) {
    if (::getspnam(forwho) == nullptr) return 0;

    PasswordFileLock lock;
    if (!lock.held()) {
        trace(9, "lckpwdf failed");
        return 0;
    }

    const mode_t oldMask = ::umask(077);
    node::UniqueFile out{std::fopen(kNewShadow, "w")};
    ::umask(oldMask);
    if (!out) {
        trace(9, "fopen %s failed", kNewShadow);
        return 0;
    }
    trace(9, "fopen %s ok", kNewShadow);

    node::UniqueFile in{std::fopen(kShadow, "r")};
    if (!in) {
        trace(9, "fopen %s failed", kShadow);
        return 0;
    }
    trace(9, "fopen %s ok", kShadow);

    struct stat st {};
    if (::fstat(::fileno(in.get()), &st) != 0) {
        trace(9, "fsstat %s failed", kShadow);
        return 0;
    }
    if (::fchown(::fileno(out.get()), st.st_uid, st.st_gid) != 0) {
        trace(9, "fchown %s failed", kNewShadow);
        return 0;
    }
    if (::fchmod(::fileno(out.get()), st.st_mode & 07777) != 0) {
        trace(9, "fchmod %s failed", kNewShadow);
        return 0;
    }

    const bool copied = copyEntries(in.get(), out.get(), forwho, towhat);
    in.reset();

    if (std::fflush(out.get()) != 0 || ::fsync(::fileno(out.get())) != 0) {
        trace(9, "fflush: %s failed", kNewShadow);
        if (std::fclose(out.release()) != 0) trace(9, "fclose %s failed", kNewShadow);
        ::unlink(kNewShadow);
        return 0;
    }
    trace(9, "fflush: %s ok", kNewShadow);
    if (std::fclose(out.release()) != 0) {
        trace(9, "fclose %s failed", kNewShadow);
        ::unlink(kNewShadow);
        return 0;
    }
    if (!copied) {
        ::unlink(kNewShadow);
        return 0;
    }
    if (std::rename(kNewShadow, kShadow) != 0) {
        trace(9, "rename %s to %s failed", kNewShadow, kShadow);
        ::unlink(kNewShadow);
        return 0;
    }
    trace(9, "rename %s to %s ok", kNewShadow, kShadow);
    return 1;
}

}  // namespace qvoauth
