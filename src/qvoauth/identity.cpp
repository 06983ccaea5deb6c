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

void copy_cut(char *dst, std::size_t size, const char *src) {
    if (size == 0) return;
    std::strncpy(dst, src, size - 1);
    dst[size - 1] = '\0';
}

}  // namespace

void getUidGid(char *name, std::size_t name_size, int *uid_out, int *gid_out, char *home,
               std::size_t home_size, char *shell, std::size_t shell_size) {
    const struct passwd *pw = ::getpwnam(name);
    if (pw == nullptr) {
        std::string short_name;
        std::optional<std::string> domain;
        node::extractWinLogin(name, &short_name, &domain);
        pw = ::getpwnam(short_name.c_str());
    }
    for (const char *fallback : {"vididurodi", "nobody"}) {
        if (pw != nullptr) break;
        pw = ::getpwnam(fallback);
        if (pw != nullptr) copy_cut(name, name_size, fallback);
    }
    if (pw == nullptr) return;
    *uid_out = static_cast<int>(pw->pw_uid);
    *gid_out = static_cast<int>(pw->pw_gid);
    if (pw->pw_dir != nullptr && *pw->pw_dir) copy_cut(home, home_size, pw->pw_dir);
    if (pw->pw_shell != nullptr && *pw->pw_shell) copy_cut(shell, shell_size, pw->pw_shell);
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
    free_kerberos_blob();
    Kerberos_Delegation_Ticket_Buffer = out;
    Kerberos_Delegation_Ticket_Buffer_Len = n + 1;
}

void free_kerberos_blob() {
    std::free(Kerberos_Delegation_Ticket_Buffer);
    Kerberos_Delegation_Ticket_Buffer = nullptr;
    Kerberos_Delegation_Ticket_Buffer_Len = 0;
}

}  // namespace qvoauth
