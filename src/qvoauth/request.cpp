#include "request.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "dialogue.h"
#include "methods.h"
#include "pmsg.h"
#include "state.h"
#include "trace.h"

namespace qvoauth {

namespace {

const authers_type authers[] = {
    {"Native", native_auth},
    {"PAM", pam_auth},
};

}  // namespace

bool readRequest(std::unique_ptr<char[]> *data) {
    const Clock::time_point deadline = Clock::now() + kRequestTimeout;
    if (pmRecvBy(pm_reqid, 4, deadline) != 4) {
        reply_pm_failed("Cannot read request ID: %s\n", std::strerror(errno));
        return false;
    }
    std::uint8_t lenbuf[4];
    if (pmRecvBy(lenbuf, 4, deadline) != 4) {
        reply_pm_failed("Cannot read length of data: %s\n", std::strerror(errno));
        return false;
    }
    const std::uint32_t len = node::get_be32(lenbuf);
    const unsigned long long want = static_cast<unsigned long long>(len) + 1;
    if (len > kMaxRequestData) {
        reply_pm_failed("Cannot allocate %llu bytes for the data.\n", want);
        return false;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[want]);
    if (!buf) {
        reply_pm_failed("Cannot allocate %llu bytes for the data.\n", want);
        return false;
    }
    buf[len] = '\0';
    std::size_t have = 0;
    while (have < len) {
        const ssize_t r = pmRecvBy(buf.get() + have, len - have, deadline);
        if (r == 0 || (r < 0 && errno != EINTR)) {
            reply_pm_failed("Failed to read data from pm: %s\n", std::strerror(errno));
            return false;
        }
        if (r > 0) have += static_cast<std::size_t>(r);
    }
    *data = std::move(buf);
    return true;
}

CjsonPtr parseConfiguration(const char *data) {
    const char *end = nullptr;
    // Text after the first complete value is ignored.
    CjsonPtr root(cJSON_ParseWithOpts(data, &end, 0));
    if (!root) root.reset(cJSON_CreateObject());
    return root;
}

const char *CfgGetString(const cJSON *obj, const char *key, const char *def) {
    if (obj == nullptr || !cJSON_IsObject(obj)) return def;
    for (const cJSON *m = obj->child; m != nullptr; m = m->next) {
        if (m->string != nullptr && ::strcasecmp(m->string, key) == 0) {
            return cJSON_IsString(m) && m->valuestring != nullptr ? m->valuestring : def;
        }
    }
    return def;
}

AuthFunc lookup_auth_method(const char *name) {
    for (const auto &row : authers) {
        if (std::strcmp(row.name, name) == 0) return row.func;
    }
    return nullptr;
}

AuthFunc applyConfiguration(const cJSON *cfgRoot) {
    if (const char *v = CfgGetString(cfgRoot, "TraceLevel", ""); *v) trace_level = readDecimal(v);
    szAuthLogFile = CfgGetString(cfgRoot, "LogFile", "");
    trace(9, "Authenticator started with trace level %d with auth-log-file at: %s", trace_level,
          szAuthLogFile.c_str());

    const char *method = CfgGetString(cfgRoot, "AuthenticationMethod", "");
    if (*method == '\0') {
        reply_pm_failed("%s not defined", "AuthenticationMethod");
        return nullptr;
    }
    const AuthFunc func = lookup_auth_method(method);
    if (func == nullptr) {
        reply_pm_failed("Cannot find method %s", method);
        return nullptr;
    }

    copyField(user, CfgGetString(cfgRoot, "UserName", ""));
    copyField(XstartUserName, user);
    copyField(pass, CfgGetString(cfgRoot, "Password", ""));
    ClientIPString = CfgGetString(cfgRoot, "ClientOriginalIP", "");
    PAMPasswordPrompt = CfgGetString(cfgRoot, "PAMPasswordPrompt", "");
    if (PAMPasswordPrompt.empty()) PAMPasswordPrompt = "Password:";
    if (const char *v = CfgGetString(cfgRoot, "SecondsToDelayPamInfo", "5"); *v)
        nDelayPamInfo = readDecimal(v);
    if (const char *v = CfgGetString(cfgRoot, "RegexPasswordPrompt", "1"); *v) {
        bRegex = readDecimal(v);
        if (bRegex != 0)
            trace(9, "Authenticator password prompt regular expression: %s", PAMPasswordPrompt.c_str());
    }
    return func;
}

}  // namespace qvoauth
