#include "pam_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace qvoauth {

decltype(&pam_start) LIBpam_start;
decltype(&pam_end) LIBpam_end;
decltype(&pam_authenticate) LIBpam_authenticate;
decltype(&pam_setcred) LIBpam_setcred;
decltype(&pam_acct_mgmt) LIBpam_acct_mgmt;
decltype(&pam_open_session) LIBpam_open_session;
decltype(&pam_close_session) LIBpam_close_session;
decltype(&pam_chauthtok) LIBpam_chauthtok;
decltype(&pam_set_item) LIBpam_set_item;
decltype(&pam_get_item) LIBpam_get_item;
decltype(&pam_strerror) LIBpam_strerror;
decltype(&pam_get_user) LIBpam_get_user;
decltype(&pam_getenv) LIBpam_getenv;
decltype(&pam_getenvlist) LIBpam_getenvlist;

namespace {

constexpr const char *kLibrary = "libpam.so";
// Systems without the development link only have the versioned name.
constexpr const char *kVersionedLibrary = "libpam.so.0";

// Held for the life of the process: modules keep pointers into the library.
void *pamLibrary = nullptr;

template <typename F>
bool find(void *lib, const char *name, F *out) {
    *out = reinterpret_cast<F>(::dlsym(lib, name));
    return *out != nullptr;
}

void append(char *msg, std::size_t size, const char *fmt, const char *arg) {
    const std::size_t used = std::strlen(msg);
    if (used + 1 < size) std::snprintf(msg + used, size - used, fmt, arg);
}

}  // namespace

int initPAM(char *msg, std::size_t size) {
    std::memset(msg, 0, size);
    if (pamLibrary == nullptr) {
        void *lib = ::dlopen(kLibrary, RTLD_LAZY | RTLD_GLOBAL);
        if (lib == nullptr) {
            const char *err = ::dlerror();
            std::snprintf(msg, size, "failed to load %s, dlerror: %s\n", kLibrary, err ? err : "");
            lib = ::dlopen(kVersionedLibrary, RTLD_LAZY | RTLD_GLOBAL);
            if (lib == nullptr) {
                append(msg, size, "Error: Could not load PAM library: %s\n", kLibrary);
                return 0;
            }
            std::memset(msg, 0, size);
        }
        pamLibrary = lib;
    }
    void *lib = pamLibrary;
    const char *missing = nullptr;
    // Looked up in this order; the first missing one is reported.
    const auto need = [&](const char *name, auto *slot) {
        if (missing == nullptr && !find(lib, name, slot)) missing = name;
    };
    need("pam_start", &LIBpam_start);
    need("pam_end", &LIBpam_end);
    need("pam_authenticate", &LIBpam_authenticate);
    need("pam_setcred", &LIBpam_setcred);
    need("pam_acct_mgmt", &LIBpam_acct_mgmt);
    need("pam_open_session", &LIBpam_open_session);
    need("pam_close_session", &LIBpam_close_session);
    need("pam_chauthtok", &LIBpam_chauthtok);
    need("pam_set_item", &LIBpam_set_item);
    need("pam_get_item", &LIBpam_get_item);
    need("pam_strerror", &LIBpam_strerror);
    // Optional: without them no credential cache is ever found.
    find(lib, "pam_getenv", &LIBpam_getenv);
    find(lib, "pam_getenvlist", &LIBpam_getenvlist);
    need("pam_get_user", &LIBpam_get_user);
    if (missing != nullptr) {
        std::snprintf(msg, size, "Couldn't load \"%s\"\n", missing);
        append(msg, size, "Error: Could not load PAM library: %s\n", kLibrary);
        return 0;
    }
    return 1;
}

int DLpam_start(const char *service, const char *user, const struct pam_conv *conv, pam_handle_t **pamh) {
    return LIBpam_start(service, user, conv, pamh);
}
int DLpam_end(pam_handle_t *pamh, int status) { return LIBpam_end(pamh, status); }
int DLpam_authenticate(pam_handle_t *pamh, int flags) { return LIBpam_authenticate(pamh, flags); }
int DLpam_setcred(pam_handle_t *pamh, int flags) { return LIBpam_setcred(pamh, flags); }
int DLpam_acct_mgmt(pam_handle_t *pamh, int flags) { return LIBpam_acct_mgmt(pamh, flags); }
int DLpam_open_session(pam_handle_t *pamh, int flags) { return LIBpam_open_session(pamh, flags); }
int DLpam_close_session(pam_handle_t *pamh, int flags) { return LIBpam_close_session(pamh, flags); }
int DLpam_chauthtok(pam_handle_t *pamh, int flags) { return LIBpam_chauthtok(pamh, flags); }
int DLpam_set_item(pam_handle_t *pamh, int itemType, const void *item) {
    return LIBpam_set_item(pamh, itemType, item);
}
int DLpam_get_item(const pam_handle_t *pamh, int itemType, const void **item) {
    return LIBpam_get_item(pamh, itemType, item);
}
const char *DLpam_strerror(pam_handle_t *pamh, int errnum) { return LIBpam_strerror(pamh, errnum); }
int DLpam_get_user(pam_handle_t *pamh, const char **user, const char *prompt) {
    return LIBpam_get_user(pamh, user, prompt);
}
const char *DLpam_getenv(pam_handle_t *pamh, const char *name) {
    return LIBpam_getenv ? LIBpam_getenv(pamh, name) : nullptr;
}
char **DLpam_getenvlist(pam_handle_t *pamh) { return LIBpam_getenvlist ? LIBpam_getenvlist(pamh) : nullptr; }

}  // namespace qvoauth
