// The registrar's start-up: the settings-and-paths record, the process-wide state and the start-up steps.
#pragma once

#include <cstdio>
#include <string>

#include "posix_util.h"

struct pm_info {
    int node_id;
    int cluster_id;
    char *uid;
    char *user_name;
    char *install_dir;
    char *ini_path;
    char *sessions_dir;
    char *crashreport_dir;
    char *runtime_dir;
    char *auth_wd_dir;
    char *proxy_package_dir;
    char *logs_dir;
    char *auth_bin;
    char *auth_version;
    char *xstart_bin;
    char *xstart_version;
    void *dbq;
    char *dbq_path;
    char *sync_trigger_path;
    char *sync_lock_path;
    void *odbc;
    char *odbc_driver;
    char *odbc_uid;
    char *odbc_pwd;
    char *odbc_hostname;
    char *odbc_dbname;
    char *odbc_schema;
    int odbc_tcpport;
    char *odbc_optparam;
    int prevent_output;
    int debug_use_color;
    int debug_flag;
};

// debug_flag switches
inline constexpr int kDebugLower = 1;  // levels d, e, m, t, w
inline constexpr int kDebugQ = 2;
inline constexpr int kDebugT = 4;
inline constexpr int kDebugD = 8;

extern pm_info pmi;
extern const char *prog_name;
extern const char *prog_alt_name;
extern const char *prog_path;
extern char prog_path_buf[512];
extern const char *thiscn_hostname;
extern char thiscn_hostname_buf[256];

// Start-up and paths.
void main_init_or_die(const char *exe_path);
void generate_paths_or_die();
void init_settings_for_registration();
void getmyhostname();
int print_hostname();
int print_usage();
// The usage text with the given program name.
std::string usageText(const char *name);
void free_paths();
int test_full_path(const char *path);
// Reads VAROR_LOGGING (may be null) into pmi.debug_flag and pmi.debug_use_color.
void parseLoggingSetting(const char *value);

// Small text helpers.
// One line without its line feed (empty at end of input); null when no memory could be had at
// the start.
node::UniqueMalloc<char[]> mygetline(std::FILE *fp, int bNoEcho);
char *dupeaslowercase(const char *text);
const char *my_stristr(const char *str, const char *substr);

// The whole program: start-up, dispatch, clean-up; returns the exit status.
int enrolctlMain(int argc, char **argv);
