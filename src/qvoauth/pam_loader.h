// PAM opened at run time: nothing of it is linked into the program.
#pragma once

#include <security/pam_appl.h>
#include <security/pam_modules.h>

#include <cstddef>

namespace qvoauth {

// Loads PAM and finds its functions; 1 on success, 0 with an explanation in msg otherwise.
int initPAM(char *msg, std::size_t size);

extern decltype(&pam_start) LIBpam_start;
extern decltype(&pam_end) LIBpam_end;
extern decltype(&pam_authenticate) LIBpam_authenticate;
extern decltype(&pam_setcred) LIBpam_setcred;
extern decltype(&pam_acct_mgmt) LIBpam_acct_mgmt;
extern decltype(&pam_open_session) LIBpam_open_session;
extern decltype(&pam_close_session) LIBpam_close_session;
extern decltype(&pam_chauthtok) LIBpam_chauthtok;
extern decltype(&pam_set_item) LIBpam_set_item;
extern decltype(&pam_get_item) LIBpam_get_item;
extern decltype(&pam_strerror) LIBpam_strerror;
extern decltype(&pam_get_user) LIBpam_get_user;
extern decltype(&pam_getenv) LIBpam_getenv;
extern decltype(&pam_getenvlist) LIBpam_getenvlist;

// One wrapper per PAM function, calling it through its loaded pointer.
int DLpam_start(const char *service, const char *user, const struct pam_conv *conv, pam_handle_t **pamh);
int DLpam_end(pam_handle_t *pamh, int status);
int DLpam_authenticate(pam_handle_t *pamh, int flags);
int DLpam_setcred(pam_handle_t *pamh, int flags);
int DLpam_acct_mgmt(pam_handle_t *pamh, int flags);
int DLpam_open_session(pam_handle_t *pamh, int flags);
int DLpam_close_session(pam_handle_t *pamh, int flags);
int DLpam_chauthtok(pam_handle_t *pamh, int flags);
int DLpam_set_item(pam_handle_t *pamh, int itemType, const void *item);
int DLpam_get_item(const pam_handle_t *pamh, int itemType, const void **item);
const char *DLpam_strerror(pam_handle_t *pamh, int errnum);
int DLpam_get_user(pam_handle_t *pamh, const char **user, const char *prompt);
// Null when the library has no pam_getenv.
const char *DLpam_getenv(pam_handle_t *pamh, const char *name);
char **DLpam_getenvlist(pam_handle_t *pamh);

}  // namespace qvoauth
