// The PAM method: authentication, account check, forced password change and the hand-over of
// a file credential cache.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "file_util.h"
#include "methods.h"
#include "pam_conversation.h"
#include "pam_loader.h"
#include "state.h"
#include "trace.h"

namespace qvoauth {

namespace {

constexpr const char *kService = "vastel-connection-node";

const char *pamText(pam_handle_t *pamh, int status) {
    const char *t = DLpam_strerror(pamh, status);
    return t ? t : "";
}

// Changes an expired password with the real user id of the user, so that the modules treat the
// change as the user's own; the real user id is back to 0 right after.
int chauthtok_ruid(pam_handle_t *pamh) {
    trace(2, "User %s changing password", user);
    uid_t ruid = 0;
    if (const struct passwd *pw = ::getpwnam(user)) {
        ruid = pw->pw_uid;
    } else {
        trace(2, "User %s not found", user);
    }
    if (::setreuid(ruid, static_cast<uid_t>(-1)) != 0) {
        trace(2, "%s: setreuid failed: %s", user, std::strerror(errno));
        return 1;
    }
    int status = DLpam_chauthtok(pamh, PAM_CHANGE_EXPIRED_AUTHTOK);
    if (::setreuid(0, static_cast<uid_t>(-1)) != 0) {
        trace(2, "%s: setreuid failed: %s", user, std::strerror(errno));
        status = 1;
    }
    return status;
}

int fail(pam_handle_t *pamh, int status) {
    trace(2, "User %s not authenticated because %d:%s", user, status, pamText(pamh, status));
    trace(9, "Authenticator pam_end with status %d", status);
    DLpam_end(pamh, status);
    return 0;
}

// Keeps a copy of a file credential cache named in the PAM environment at kfil.
void copyCredentialCache(pam_handle_t *pamh) {
    const char *v = DLpam_getenv(pamh, "KRB5CCNAME");
    if (v == nullptr || *v == '\0') v = DLpam_getenv(pamh, "PAM_KRB5CCNAME");
    if (v == nullptr || *v == '\0') {
        trace(2,
              "No pam_getenv(pamh,KRB5CCNAME)/pam_setcred(pamh,PAM_KRB5CCNAME) cached kerberos credential "
              "found for "
              "user: %s",
              user);
        return;
    }
    const std::string value(v);
    trace(2,
          "pam_getenv(pamh,KRB5CCNAME)/pam_setcred(pamh,PAM_KRB5CCNAME) cached kerberos credential found at: "
          "%s",
          value.c_str());
    const auto at = value.find("FILE:");
    if (at == std::string::npos) return;
    const std::string source = value.substr(at + 5);
    if (node::copyFileByName(source.c_str(), kfil) == 1) kfilCreated = true;
}

}  // namespace

int pam_auth() {
    char msg[256];
    if (initPAM(msg, sizeof msg) == 0) {
        trace(1, "%s", msg);
        return 0;
    }

    trace(9, "Authenticator pam_start for user: %s", user);
    const struct pam_conv conv = {conversation, nullptr};
    pam_handle_t *pamh = nullptr;
    const int started = DLpam_start(kService, user, &conv, &pamh);
    if (started != PAM_SUCCESS) {
        trace(4, "%s", pamText(pamh, started));
        trace(1, "Error: PAM system not started");
        return 0;
    }

    DLpam_set_item(pamh, PAM_RUSER, user);
    trace(2, "PAM_set_item PAM_RUSER: %s", user);
    if (!ClientIPString.empty()) {
        DLpam_set_item(pamh, PAM_RHOST, ClientIPString.c_str());
        trace(2, "PAM_set_item PAM_RHOST: %s", ClientIPString.c_str());
    }

    trace(9, "Authenticator pam_authenticate");
    int status = DLpam_authenticate(pamh, 0);
    if (status != PAM_SUCCESS) return fail(pamh, status);

    trace(9, "Authenticator pam_authenticate success");
    status = DLpam_acct_mgmt(pamh, 0);
    if (status == PAM_NEW_AUTHTOK_REQD) {
        status = chauthtok_ruid(pamh);
        if (status != PAM_SUCCESS) {
            trace(2, "User %s pam change authentication token failed because %d:%s", user, status,
                  pamText(pamh, status));
            return fail(pamh, status);
        }
    } else if (status != PAM_SUCCESS) {
        trace(2, "User %s pam account management failed because %d:%s", user, status, pamText(pamh, status));
        return fail(pamh, status);
    }

    const void *item = nullptr;
    if (DLpam_get_item(pamh, PAM_USER, &item) == PAM_SUCCESS && item != nullptr &&
        *static_cast<const char *>(item) != '\0') {
        copyField(user, static_cast<const char *>(item));
    }

    // No credentials are established for the superuser.
    if (kfil[0] != '\0' && std::strcmp(user, "root") != 0) {
        already_success = 1;
        trace(9, "Authenticator pam_setcred PAM_ESTABLISH_CRED");
        DLpam_setcred(pamh, PAM_ESTABLISH_CRED);
        copyCredentialCache(pamh);
        trace(9, "Authenticator pam_setcred PAM_DELETE_CRED");
        DLpam_setcred(pamh, PAM_DELETE_CRED);
    }

    trace(9, "Authenticator pam_end with status %d", 0);
    DLpam_end(pamh, PAM_SUCCESS);
    return 1;
}

}  // namespace qvoauth
