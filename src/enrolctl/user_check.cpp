// checkuser: can a given user enter the node's sessions directory and create
// entries there? Run privileged; the process becomes that user for good.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "host_checks.h"
#include "log.h"

namespace {

// The password-database name of an id, else the id in decimal (at most 8 characters).
char *nameOf(uid_t id) {
    const passwd *pw = getpwuid(id);
    char *name = pw && pw->pw_name ? strdup(pw->pw_name) : nullptr;
    if (!name) {
        char num[9];
        std::snprintf(num, sizeof num, "%u", static_cast<unsigned>(id));
        name = strdup(num);
    }
    return name;
}

const char *shown(const char *name) { return name ? name : ""; }

struct CurUserOwner {
    curUser u{};
    CurUserOwner() = default;
    CurUserOwner(const CurUserOwner &) = delete;
    CurUserOwner &operator=(const CurUserOwner &) = delete;
    ~CurUserOwner() { freeCurUser(&u); }
};

int switchFailed(const char *call) {
    const int e = errno;
    lm_log("[D]%s: %s() failed: %s", "switch_user", call, std::strerror(e));
    errno = e;  // the caller reports it
    return -1;
}

constexpr char kProbe[] = "test-l";

}  // namespace

void freeCurUser(curUser *pcUser) {
    if (!pcUser) return;
    std::free(pcUser->r_username);
    std::free(pcUser->e_username);
    pcUser->r_username = nullptr;
    pcUser->e_username = nullptr;
}

void getCurUser(curUser *result) {
    result->e_uid = geteuid();
    result->r_uid = getuid();
    lm_log("[I]Checking current user...");
    freeCurUser(result);
    result->r_username = nameOf(result->r_uid);
    result->e_username = nameOf(result->e_uid);
    lm_log("[I]\t %s: uid=%d, gid=%d, {effective %s euid=%d, egid=%d}", shown(result->r_username),
           static_cast<int>(result->r_uid), static_cast<int>(getgid()), shown(result->e_username),
           static_cast<int>(result->e_uid), static_cast<int>(getegid()));
}

int switch_user(const char *username, uid_t uid, gid_t gid) {
    if (getuid() == uid && getgid() == gid && geteuid() == uid && getegid() == gid) {
        lm_log("[D]%s: Already switched", "switch_user");
        return 0;
    }
    // Groups first, user id last: once the user id is given up, nothing else may be changed.
    if (setgroups(0, nullptr) != 0) return switchFailed("setgroups");
    if (setgid(gid) != 0) return switchFailed("setgid");
    if (initgroups(username, gid) != 0) return switchFailed("initgroups");
    if (setuid(uid) != 0) return switchFailed("setuid");
    return 0;
}

namespace {

// The caller (still privileged) must be able to enter the installation directory.
bool callerCanEnter(const char *path, const std::string &sessions) {
    CurUserOwner caller;
    getCurUser(&caller.u);
    if (access(path, R_OK | W_OK | X_OK) != 0) {
        lm_log("[F]User %s does not have RWX access to %s (%s).", shown(caller.u.r_username),
               sessions.c_str(), std::strerror(errno));
        return false;
    }
    lm_log("[I]\t %s is accessible to %s.\n", sessions.c_str(), shown(caller.u.r_username));
    return true;
}

// Becomes the named user for good; path only names the check in the failure line.
bool becomeUser(const char *user, const char *path) {
    const passwd *pw = getpwnam(user);
    if (!pw) {
        lm_log("[F]User name '%s' cannot be resolved to uid.", user);
        return false;
    }
    // Copied now: the next database lookup overwrites the entry.
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    lm_log("[I]Provided user is %s: uid=%d, gid=%d)\n", user, static_cast<int>(uid), static_cast<int>(gid));

    if (switch_user(user, uid, gid) != 0) {
        lm_log("[F]Unable to switch to user %s in order to verify path %s. (%s)", user, path,
               std::strerror(errno));
        return false;
    }
    lm_log("[I]Switched to user %s", user);
    return true;
}

// Makes the probe directory in the current directory: 0, or -1 with errno. A leftover proves
// nothing ("exists" is reported before write permission is checked): it is removed and the
// probe made again.
int makeProbe() {
    int rc = mkdir(kProbe, 0755);
    if (rc != 0 && errno == EEXIST) {
        rc = rmdir(kProbe);
        if (rc == 0) rc = mkdir(kProbe, 0755);
    }
    return rc;
}

// The user now running enters the sessions directory and makes and removes an entry there.
bool userCanCreateIn(const std::string &sessions) {
    const std::string probe = sessions + "/" + kProbe;
    CurUserOwner now;
    getCurUser(&now.u);
    const char *euser = shown(now.u.e_username);
    lm_log("[I]Checking if %s can access path...", euser);

    if (chdir(sessions.c_str()) != 0) {
        lm_log("[F][I]\t %s is not accessible by %s.\n", sessions.c_str(), euser);
        return false;
    }
    // The probe is made relative to the sessions directory just entered, so a relative path
    // argument names the same place.
    if (makeProbe() != 0) {
        const int e = errno;
        if (e == EACCES)
            lm_log("[F]User %s cannot access a parent folder of path %s. (%s)", euser, probe.c_str(),
                   std::strerror(e));
        else
            lm_log("[F]User %s cannot create path %s. (%s)", euser, probe.c_str(), std::strerror(e));
        return false;
    }
    if (rmdir(kProbe) != 0) {
        lm_log("[F]User %s cannot remove path %s. (%s)", euser, probe.c_str(), std::strerror(errno));
        return false;
    }
    lm_log("[I]\t %s is accessible.\n", probe.c_str());
    return true;
}

}  // namespace

int pm_check_effectiveuser(int argc, char **argv) {
    LM_TRACE_ENTRY();
    if (argc < 2) {
        lm_log("[F]checkuser missing arguments.");
        return 1;
    }
    const char *user = argv[0];
    const char *path = argv[1];
    const std::string sessions = std::string(path) + "/runtime/sessions";
    if (!callerCanEnter(path, sessions) || !becomeUser(user, path) || !userCanCreateIn(sessions)) return 1;
    return 0;
}

int cmdCheckuser(int argc, char **argv) { return pm_check_effectiveuser(argc, argv); }
