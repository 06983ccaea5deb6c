#include "identity.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "base64.h"
#include "file_util.h"
#include "login_name.h"
#include "posix_util.h"
#include "state.h"

namespace qvoauth {

namespace {

void copyCut(char *dst, std::size_t size, const char *src) {
    if (size == 0) return;
    std::strncpy(dst, src, size - 1);
    dst[size - 1] = '\0';
}

}  // namespace

void getUidGid(char *name, std::size_t nameSize, int *uidOut, int *gidOut, char *home, std::size_t homeSize,
               char *shell, std::size_t shellSize) {
    const struct passwd *pw = ::getpwnam(name);
    if (pw == nullptr) {
        std::string shortName;
        std::optional<std::string> domain;
        node::extractWinLogin(name, &shortName, &domain);
        pw = ::getpwnam(shortName.c_str());
    }
    for (const char *fallback : {"vididurodi", "nobody"}) {
        if (pw != nullptr) break;
        pw = ::getpwnam(fallback);
        if (pw != nullptr) copyCut(name, nameSize, fallback);
    }
    if (pw == nullptr) return;
    *uidOut = static_cast<int>(pw->pw_uid);
    *gidOut = static_cast<int>(pw->pw_gid);
    if (pw->pw_dir != nullptr && *pw->pw_dir) copyCut(home, homeSize, pw->pw_dir);
    if (pw->pw_shell != nullptr && *pw->pw_shell) copyCut(shell, shellSize, pw->pw_shell);
}

void ReadKerberosFile(const char *path) {
    node::UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        node::deleteFile(path);
        return;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) {
        fd.reset();
        node::deleteFile(path);
        return;
    }
    std::unique_ptr<unsigned char[]> content(
        new (std::nothrow) unsigned char[static_cast<std::size_t>(st.st_size) + 1]);
    if (!content) {
        fd.reset();
        node::deleteFile(path);
        return;
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    const ssize_t got = ::read(fd.get(), content.get(), size);
    fd.reset();
    node::deleteFile(path);
    if (got <= 0 || static_cast<std::size_t>(got) != size) return;

    const std::size_t need = node::base64EncodeLengthNeeded(size) + 1;
    char *out = static_cast<char *>(std::malloc(need));
    if (out == nullptr) return;
    const std::size_t n = node::base64Encode(content.get(), size, out);
    freeKerberosBlob();
    Kerberos_Delegation_Ticket_Buffer = out;
    Kerberos_Delegation_Ticket_Buffer_Len = n + 1;
}

void freeKerberosBlob() {
    std::free(Kerberos_Delegation_Ticket_Buffer);
    Kerberos_Delegation_Ticket_Buffer = nullptr;
    Kerberos_Delegation_Ticket_Buffer_Len = 0;
}

}  // namespace qvoauth
