// The registration options and the registration result file.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "log.h"
#include "posix_util.h"
#include "registration.h"
#include "session.h"
#include "startup.h"
#include "version_discovery.h"

namespace {

constexpr char kDashes[] = "---------------------------------------------------------------------";
static_assert(sizeof kDashes - 1 == 69);

enum class Opt {
    IsRun,
    AllowNewSession,
    WebPortEnable,
    Enable,
    Proxy,
    WebPort,
    Auth,
    AppScan,
    FirstDisplay,
    Opt,
    Hostname,
    AltNameServer,
    AltNameClient,
    Notes,
    SshCommand,
    KerberosLib,
    GssLib,
    MaxTotalSessions,
    MaxSessPerUser,
    Verbose,
    AllowDiffVersions,
    VdiNode,
};

// How a v1 Server's registration refuses an option that it cannot take: the text for the
// result file, which the "[F]" line repeats (with a final "." where `logDot`).
struct V1Refusal {
    bool withServerUrl;  // the result file names the Server (else it names none)
    const char *details;
    bool logDot;
};

struct OptionName {
    const char *name;
    Opt opt;
    V1Refusal v1 = {false, nullptr, false};
};

// Table order decides: the first name found anywhere in the argument wins ("opt:" only in an
// argument with a "=").
constexpr OptionName kOptions[] = {
    {"isrun", Opt::IsRun},
    {"allownewsession:", Opt::AllowNewSession},
    {"webportenable:",
     Opt::WebPortEnable,
     {false, "Server does not support enabling WebPort remotely", false}},
    {"enable:", Opt::Enable},
    {"proxy:", Opt::Proxy},
    {"webport:", Opt::WebPort, {false, "Server does not support changing WebPort remotely", true}},
    {"auth:", Opt::Auth},
    {"appscan:",
     Opt::AppScan,
     {true, "Server does not support changing application scanning remotely", true}},
    {"firstdisplay:",
     Opt::FirstDisplay,
     {false, "Server does not support changing FirstDisplayID remotely", true}},
    {"opt:", Opt::Opt},
    {"hostname:", Opt::Hostname},
    {"altnameserver:", Opt::AltNameServer},
    {"altnameclient:", Opt::AltNameClient},
    {"notes:", Opt::Notes},
    {"sshcommand:", Opt::SshCommand, {true, "Server does not support changing ssh command remotely.", false}},
    {"kerberoslib:",
     Opt::KerberosLib,
     {true, "Server does not support changing kerberos library remotely.", false}},
    {"gsslib:", Opt::GssLib, {true, "Server does not support changing gss library remotely.", false}},
    {"maxtotalsessions:",
     Opt::MaxTotalSessions,
     {true, "Server does not support changing Total Session limit.", false}},
    {"maxsessperuser:",
     Opt::MaxSessPerUser,
     {true, "Server does not support changing Per User Session limit.", false}},
    {"verbose:", Opt::Verbose},
    {"allowdiffversions:", Opt::AllowDiffVersions},
    // Refused on a v1 Server only when the Server's version takes the option at all: setVdiNode.
    {"vdinode:", Opt::VdiNode},
};

// The character after the argument's first ":" (0 when there is none).
char afterColon(const char *arg) {
    const char *colon = std::strchr(arg, ':');
    return colon ? colon[1] : '\0';
}

std::string flag(const char *arg) { return afterColon(arg) == '1' ? "1" : "0"; }

int number(const char *arg) {
    const char *colon = std::strchr(arg, ':');
    return colon ? std::atoi(colon + 1) : 0;
}

const char *serverUrl() { return globStuff.server.c_str(); }

}  // namespace

bool writeregistrationresultsfile(const char *serverurl, int Result, const char *details) {
    const node::UniqueMalloc<char> path(lm_utl_create_path(pmi.logs_dir, "registrationresult.txt"));
    if (!path) return false;
    node::UniqueFile fp(std::fopen(path.get(), "wt"));
    if (!fp) {
        std::printf("Cannot open \"%s\" for write: %s\n", path.get(), std::strerror(errno));
        return false;
    }
    std::fprintf(fp.get(), "%s\r\n", kDashes);
    std::fprintf(fp.get(), "Registration Attempt for Server %s at %s.\r\n", serverurl ? serverurl : "",
                 lm_gettimeofdayasstring());
    std::fprintf(fp.get(), "%s\r\n", kDashes);
    std::fprintf(fp.get(), "REGISTRATION RESULT = %s\r\n", Result == 0 ? "success" : "failure");
    std::fprintf(fp.get(), "Details:\r\n");
    if (details) std::fputs(details, fp.get());
    std::fprintf(fp.get(), "\r\n%s\r\n", kDashes);
    // A full disk shows only here, when the buffered text is written out: the close is checked.
    const bool failed = std::ferror(fp.get()) != 0;
    const bool written = std::fclose(fp.release()) == 0 && !failed;
    if (!written) std::printf("Cannot write \"%s\": %s\n", path.get(), std::strerror(errno));
    return written;
}

void refuseRegistration(const char *serverurl, const char *details, const char *logFormat, ...) {
    writeregistrationresultsfile(serverurl, 1, details);
    char message[2048];
    va_list ap;
    va_start(ap, logFormat);
    std::vsnprintf(message, sizeof message, logFormat, ap);
    va_end(ap);
    lm_log("[F]%s", message);
    std::exit(1);
}

namespace {

// The option an argument names, and where its value begins.
struct Match {
    const OptionName *option;
    const char *value;
};

Match findOption(const char *arg) {
    for (const OptionName &o : kOptions) {
        const char *at = my_stristr(arg, o.name);
        if (!at) continue;
        if (o.opt == Opt::Opt && !std::strchr(arg, '=')) continue;  // not an "opt:" after all
        return {&o, at + std::strlen(o.name)};
    }
    return {nullptr, nullptr};
}

void setStartValues(RegistrationSettings &set, bool v2) {
    if (!v2) {
        set.node_proxy = "-";
        set.node_auth = "-";
        set.allowNewSession = 0;
    } else {
        set.allowNewSession = 1;
    }
}

// "opt:<name>=<value>": one member of the node's free-form options (v2 only).
void addFreeOption(const char *arg, RegistrationSettings &set) {
    const char *eq = std::strchr(arg, '=');
    const char *colon = std::strchr(arg, ':');
    const std::string name = colon < eq ? std::string(colon + 1, eq) : std::string();
    if (!set.cjson_Param_OptionObj) set.cjson_Param_OptionObj.reset(cJSON_CreateObject());
    cJSON *obj = set.cjson_Param_OptionObj.get();
    cJSON *value = cJSON_CreateString(eq + 1);
    if (obj && value) {
        if (cJSON_GetObjectItemCaseSensitive(obj, name.c_str()))
            cJSON_ReplaceItemInObjectCaseSensitive(obj, name.c_str(), value);
        else
            cJSON_AddItemToObject(obj, name.c_str(), value);
    } else {
        cJSON_Delete(value);
    }
}

std::string webPort(const char *arg) {
    const int n = number(arg);
    if (n < 0 || n > 65535) {
        char details[128];
        std::snprintf(details, sizeof details,
                      "WebPort %d is an invalid value. Must be a number between 0 and 65535.", n);
        refuseRegistration(serverUrl(), details, "%s", details);
    }
    return std::to_string(n);
}

std::string firstDisplay(const char *arg) {
    const int n = number(arg);
    if (n < 1 || n > 65535)
        refuseRegistration(serverUrl(),
                           "FirstDisplayID is an invalid ID value. Must be a number from 1 to 65535.",
                           "FirstDisplayID %d is an invalid ID value. Must be a number from 1 to 65535.", n);
    return std::to_string(n);
}

void setSessionLimit(std::optional<std::string> &limit, const char *arg) {
    const int n = number(arg);
    if (afterColon(arg) != '\0' && n > 0) limit = std::to_string(n);
}

// "vdinode:" counts only for a Server from 12.5.3 on (an internal build reports no version
// text to compare: the option is ignored).
void setVdiNode(const char *arg, bool v2, RegistrationSettings &set) {
    if (!globStuff.server_versionstr) return;
    const int cmp = compare_versions(globStuff.server_versionstr->c_str(), "12.5.3");
    if (cmp == kVersionIncomparableA || cmp == kVersionIncomparableB || cmp < 0) return;
    if (!v2)
        refuseRegistration("", "Server does not support enabling vdinode remotely",
                           "Server does not support enabling vdinode remotely");
    set.node_vdinode = flag(arg);
}

void applyOption(Opt opt, const char *arg, const std::string &text, bool v2, RegistrationSettings &set) {
    switch (opt) {
        case Opt::IsRun: break;
        case Opt::AllowNewSession:
            set.allowNewSession = afterColon(arg) == '1' ? 1 : 0;
            set.setAllowNewSession = 1;
            break;
        case Opt::WebPortEnable: set.node_webportenable = flag(arg); break;
        case Opt::Enable: set.node_enabled = flag(arg); break;
        case Opt::Proxy: {
            const char c = afterColon(arg);
            set.node_proxy = c == '1' ? "1" : c == '-' ? "-" : "0";
            break;
        }
        case Opt::WebPort: set.node_webport = webPort(arg); break;
        case Opt::Auth: set.node_auth = flag(arg); break;
        case Opt::AppScan: set.node_appscan = flag(arg); break;
        case Opt::FirstDisplay: set.node_firstdisplayid = firstDisplay(arg); break;
        case Opt::Opt:
            if (v2) addFreeOption(arg, set);
            break;
        case Opt::Hostname: set.node_hostname = text; break;
        case Opt::AltNameServer: set.node_altserverhost = text; break;
        case Opt::AltNameClient: set.node_altclienthost = text; break;
        case Opt::Notes: set.node_notes = text; break;
        case Opt::SshCommand: set.node_sshcommand = text; break;
        case Opt::KerberosLib: set.node_kerberosLib = text; break;
        case Opt::GssLib: set.node_gssLib = text; break;
        case Opt::MaxTotalSessions: setSessionLimit(set.node_limittotalsession, arg); break;
        case Opt::MaxSessPerUser: setSessionLimit(set.node_limitperuser, arg); break;
        case Opt::Verbose: globStuff.bVerbose = afterColon(arg) == '1' ? 1 : 0; break;
        case Opt::AllowDiffVersions: globStuff.bAllowDiffVersions = afterColon(arg) == '1' ? 1 : 0; break;
        case Opt::VdiNode: setVdiNode(arg, v2, set); break;
    }
}

}  // namespace

void readRegistrationOptions(int argc, char **argv, RegistrationSettings &set) {
    const bool v2 = globStuff.bServerSupportsV2 != 0;
    setStartValues(set, v2);
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (!arg) continue;
        const Match m = findOption(arg);
        if (!m.option)
            refuseRegistration(serverUrl(), "register_node_with_server invalid argument provided.",
                               "register_node_with_server invalid argument: %s.", arg);
        const V1Refusal &refusal = m.option->v1;
        if (!v2 && refusal.details)
            refuseRegistration(refusal.withServerUrl ? serverUrl() : "", refusal.details, "%s%s",
                               refusal.details, refusal.logDot ? "." : "");
        applyOption(m.option->opt, arg, m.value, v2, set);
    }
}
