// Start-up of the registrar: program name, installation directory, runtime
// paths, this node's host name, usage and version outputs.
#include "startup.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"
#include "version.h"

pm_info pmi;
const char *prog_name = "";
const char *prog_alt_name = "";
const char *prog_path = "";
char prog_path_buf[512];
const char *thiscn_hostname = "";
char thiscn_hostname_buf[256];

namespace {

// Copies at most size-1 characters and always terminates.
void copyCut(char *dst, std::size_t size, const char *src) {
    std::size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

char *createPathOrDie(const char *dir, const char *fn, const char *fatal) {
    char *p = lm_utl_create_path(dir, fn);
    if (!p) {
        lm_log("[F]%s", fatal);
        std::exit(1);
    }
    return p;
}

void freeField(char *&field) {
    std::free(field);
    field = nullptr;
}

}  // namespace

int test_full_path(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (!slash) return 0;
    const std::string textualDir(path, static_cast<std::size_t>(slash - path));

    char resolved[PATH_MAX];
    if (!realpath(path, resolved)) return 0;
    const char *rslash = std::strrchr(resolved, '/');
    if (!rslash) return 0;
    const std::string canonicalDir(resolved, static_cast<std::size_t>(rslash - resolved));

    // "/prog" lies in "/", whose textual form is empty.
    const std::string dir = textualDir.empty() ? std::string("/") : textualDir;
    const std::string cdir = canonicalDir.empty() ? std::string("/") : canonicalDir;
    if (dir != cdir) return 0;
    return access(dir.c_str(), X_OK) == 0 ? 1 : 0;
}

void main_init_or_die(const char *exe_path) {
    if (!getenv("VAROR_HOME")) {
        char copy[512];
        copyCut(copy, sizeof copy, exe_path);
        if (test_full_path(copy)) {
            char *slash = std::strrchr(copy, '/');
            if (slash == copy)
                slash[1] = '\0';  // program in "/": home is "/"
            else
                *slash = '\0';
            setenv("VAROR_HOME", copy, 1);
        }
    }

    copyCut(prog_path_buf, sizeof prog_path_buf, exe_path);
    char *slash = std::strrchr(prog_path_buf, '/');
    if (slash) {
        prog_name = slash + 1;
        *slash = '\0';
    } else {
        prog_name = prog_path_buf;
    }
    prog_path = prog_path_buf;

    const char *alt = getenv("VAROR_PROG_NAME");
    prog_alt_name = alt ? alt : prog_name;
}

void generate_paths_or_die() {
    const char *home = getenv("VAROR_HOME");
    if (!home) {
        lm_log("[F]%s environment not defined.", "VAROR_HOME");
        std::exit(1);
    }
    if (access(home, X_OK) != 0) {
        lm_log("[F]Cannot access path: %s: %s.", home, std::strerror(errno));
        std::exit(1);
    }
    pmi.install_dir = strdup(home);
    if (!pmi.install_dir) {
        lm_log("[F]Cannot allocate memory to create a path.");
        std::exit(1);
    }
    if (std::strlen(home) + std::strlen("/bin/sys") > 511) {
        lm_log("[F]Path too long: %s", home);
        std::exit(1);
    }
    const node::UniqueMalloc<char> runtime(createPathOrDie(home, "runtime", "Cannot create a runtime path"));
    pmi.sessions_dir = createPathOrDie(runtime.get(), "sessions", "Cannot create a sessions_dir path");
    pmi.runtime_dir = createPathOrDie(runtime.get(), "vored", "Cannot create a working_dir path");
    pmi.proxy_package_dir = createPathOrDie(runtime.get(), "packages", "Cannot create qvoproxy package path");
    pmi.logs_dir = createPathOrDie(runtime.get(), "logs", "Cannot create runtime logs path");
}

void init_settings_for_registration() {
    const node::UniqueMalloc<char> runtime(lm_utl_create_path(pmi.install_dir, "runtime"));
    char *wd = runtime ? lm_utl_create_path(runtime.get(), "vored") : nullptr;
    if (!wd) {
        lm_log("[F]Cannot allocate memory to create a path.");
        std::exit(1);
    }
    std::free(pmi.runtime_dir);
    pmi.runtime_dir = wd;
}

void getmyhostname() {
    const char *env = getenv("VAROR_HOSTNAME");
    if (env) {
        copyCut(thiscn_hostname_buf, sizeof thiscn_hostname_buf, env);
    } else {
        std::memset(thiscn_hostname_buf, 0, sizeof thiscn_hostname_buf);
        gethostname(thiscn_hostname_buf, sizeof thiscn_hostname_buf - 1);
        thiscn_hostname_buf[sizeof thiscn_hostname_buf - 1] = '\0';
        setenv("VAROR_HOSTNAME", thiscn_hostname_buf, 0);
    }
    thiscn_hostname = thiscn_hostname_buf;
}

int print_hostname() {
    char name[256] = {};
    int rc = gethostname(name, sizeof name - 1);
    std::printf("%d\t%s\n", rc, name);
    return rc;
}

void parseLoggingSetting(const char *value) {
    if (!value) return;
    for (const char *p = value; *p; ++p) {
        switch (*p) {
            case 'C':
            case 'c': pmi.debug_use_color = 1; break;
            case 'D':
            case 'd': pmi.debug_flag |= kDebugD; break;
            case 'Q':
            case 'q': pmi.debug_flag |= kDebugQ; break;
            case 'T':
            case 't': pmi.debug_flag |= kDebugT; break;
            default: break;
        }
    }
}

void free_paths() {
    freeField(pmi.install_dir);
    freeField(pmi.ini_path);
    freeField(pmi.dbq_path);
    freeField(pmi.sessions_dir);
    freeField(pmi.runtime_dir);
    freeField(pmi.auth_wd_dir);
    freeField(pmi.crashreport_dir);
    freeField(pmi.proxy_package_dir);
    freeField(pmi.logs_dir);
    freeField(pmi.xstart_bin);
    freeField(pmi.auth_bin);
    freeField(pmi.sync_trigger_path);
    freeField(pmi.sync_lock_path);
}

namespace {

constexpr char kUsageFormat[] =
    "Vastel Drovik Node Registrar Version %s\n"
    "Usage: %s <subcommand> [args]\n"
    "\n"
    "Subcommands:\n"
    "\n"
    "checkuser user path        : check that user can run qvoproxy in this path\n"
    "\n"
    "registernode       ServerURLandPort [-keyauth[:key]] NodePort [{Option} ...]\n"
    "                           : tell server that node is available\n"
    "\n"
    "registerupdatenode ServerURLandPort [-keyauth[:key]] [{Option} ...]\n"
    "                           : change node registration details\n"
    "\n"
    "    -keyauth[:key]         : If specified will use API Key authentication\n"
    "                             with the server, otherwise the default Basic\n"
    "                             Authentication (user name and password) is used\n"
    "                             If :key is included no prompt is required.\n"
    "\n"
    "                             You will be prompted to provide authentication\n"
    "                             details unless one or more environment variables\n"
    "                             are provided:\n"
    "                               QVOSVRRESTUSER=username\n"
    "                               QVOSVRRESTPWD=password_string\n"
    "                               or\n"
    "                               QVOSVRRESTTOKEN=API_key_string\n"
    "\n"
    "  {Option} can be one of the following:\n"
    "    auth:{0 | 1}           : 1 to enable Authenticator role for node\n"
    "                           : 0 to remove Authenticator role from node\n"
    "\n"
    "    proxy:{0 | 1}          : 1 to enable Proxy Manager role for node\n"
    "                           : 0 to remove Proxy Manager role from node\n"
    "\n"
    "    webportenable:{0 | 1}  : 1 to enable web interface (use with webport parameter)\n"
    "                             0 to not use web interface\n"
    "\n"
    "    webport:int            : Port number to use for web interface.\n"
    "\n"
    "    appscan:{0 | 1}        : 1 to turn on Application scanning\n"
    "                           : 0 to turn off Application scanning\n"
    "\n"
    "    firstdisplay:int       : Integer value for Starting DisplayID (1 to 65535)\n"
    "\n"
    "    hostname:hostname      : Use this hostname for all default connections\n"
    "\n"
    "                             Override the hostname that will be used in the\n"
    "                             registration process. This will be used for all\n"
    "                             default connections and is the visible string\n"
    "                             shown in the Server Manager.\n"
    "\n"
    "    altnameserver:nodeadr  : Use this node address for connections from server\n"
    "    altnameclient:nodeadr  : Use this node address for connections from clients\n"
    "\n"
    "                             Alternate node addresses are used to override the\n"
    "                             default hostname for specific connections.\n"
    "\n"
    "    notes:notetext         : Set text for Notes\n"
    "\n"
    "    opt:valname=valdata    : Set additional configuration values\n"
    "                             with name 'ValueName' to 'ValData'\n"
    "\n"
    "                             Multiple opt:val=data strings can be used\n"
    "                             together to set different values.\n"
    "\n"
    "    sshcommand:cmd         : Set command to use for ssh.\n"
    "\n"
    "    kerberoslib:krblib     : Library to use for Kerberos. [non-Windows]\n"
    "\n"
    "    gsslib:cmd             : Library to use for GSS api. [non-Windows]\n"
    "\n"
    "    allownewsession:{0 | 1}\n"
    "                           : 1 to allow new sessions to be launched (default)\n"
    "                           : 0 to prevent sessions from be launched\n"
    "\n"
    "    maxtotalsessions:int   : Limit total number of sessions on Node.\n"
    "\n"
    "    maxsessperuser:int     : Limit number of sessions per user on Node.\n"
    "\n"
    "    enable:{0 | 1}         : 1 to enable Node from disabled state\n"
    "                           : 0 to force Node into disabled state\n"
    "                             This is valid for registrationupdate only.\n"
    "\n"
    "    allowdiffversions:{0 | 1} : 1 to allow newer client to connect\n"
    "                                  to older server\n"
    "                                0 to not allow newer client to connect\n"
    "                                  to older server\n"
    "\n"
    "    vdinode:{0 | 1}         : 1 to enable VDI node\n"
    "                              0 to disable VDI node\n"
    "\n"
    "E.g. registernode https://server.example.com:port 5510 proxy:1 appscan:0\n"
    "This command registers this machine and enables ProxyManager Role\n"
    "as well as disabling Application Scanning.\n"
    "\n"
    "checkregistered ServerURLandPort [-v]\n"
    "                           : check if node is registered\n"
    "\n"
    "gencert                    : create self-signed certificates\n"
    "                             automatically.\n"
    "\n"
    "    -v                     : print out more details about the found node\n"
    "    --version              : Display version information and exit\n";

}  // namespace

int print_usage() {
    char buf[8192];
    std::snprintf(buf, sizeof buf, kUsageFormat, node::version_text(), prog_alt_name);
    std::printf("%s", buf);
    return 1;
}

std::string usageText(const char *name) {
    char buf[8192];
    std::snprintf(buf, sizeof buf, kUsageFormat, node::version_text(), name);
    return buf;
}
