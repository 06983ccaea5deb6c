#include "qvoauth.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "audit.h"
#include "dialogue.h"
#include "identity.h"
#include "request.h"
#include "state.h"
#include "trace.h"
#include "version.h"

using namespace qvoauth;

int qvoauthMain(int argc, char **) {
    if (argc > 1) {
        std::printf("%-10sVersion %s\n", "qvoauth", node::version_text());
        return 0;
    }
    const char *fdText = std::getenv("PM_ACCEPTED_SOCKET_FD");
    if (fdText == nullptr) return 1;
    pm_socket = readDecimal(fdText);

    // The process id is unique among the runs alive at the same time.
    std::snprintf(kfil, sizeof kfil, "/tmp/wub_krb_%d", static_cast<int>(::getpid()));

    std::unique_ptr<char[]> data;
    if (!readRequest(&data)) return 0;

    copyField(pw_dir, "/tmp");
    copyField(pw_shell, "/bin/sh");
    Server_GroupName[0] = '\0';

    const CjsonPtr cfgRoot = parseConfiguration(data.get());
    if (!cfgRoot) {
        reply_pm_failed("Failed to create configuration from tavix data\n");
        return 0;
    }
    const AuthFunc method = applyConfiguration(cfgRoot.get());
    if (method == nullptr) return 0;

    if (user[0] == '\0') {
        reply_pm_failed("Username empty");
        return 0;
    }
    trace(9, "Authenticator calls auth-func to authenticate user : %s", user);
    const char *methodName = CfgGetString(cfgRoot.get(), "AuthenticationMethod", "");
    auditBegin(methodName, user, ClientIPString);
    if (method() == 0) {
        auditOutcome(false, methodName, user, ClientIPString);
        trace(9, "Authenticator ended failure for user : %s", user);
        reply_pm_failed("authentication failed or not allowed");
        return 0;
    }
    auditOutcome(true, methodName, user, ClientIPString);
    getUidGid(XstartUserName, sizeof XstartUserName, &uid, &gid, pw_dir, sizeof pw_dir, pw_shell,
              sizeof pw_shell);
    // Only a copy this run made itself is read: anything else at the path is not ours.
    if (kfilCreated) ReadKerberosFile(kfil);
    trace(9, "Authenticator ended success for user : %s", user);
    reply_pm_success(user, XstartUserName, Kerberos_Delegation_Ticket_Buffer,
                     Kerberos_Delegation_Ticket_Buffer_Len);
    freeKerberosBlob();
    return 0;
}
