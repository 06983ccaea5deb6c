// The registrar's entry: start-up steps, dispatch on the first argument, clean-up.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "log.h"
#include "startup.h"
#include "version.h"

namespace {

enum class Prep { None, Registration };

struct Subcommand {
    const char *name;
    Prep prep;
    bool server;  // program name and subcommand dropped from the arguments
    int (*run)(int argc, char **argv);
};

int runCheckuser(int argc, char **argv) { return cmdCheckuser(argc - 2, argv + 2); }
int runCheckport(int argc, char **argv) { return cmdCheckport(argc - 2, argv + 2); }

const Subcommand kSubcommands[] = {
    {"checkuser", Prep::None, false, runCheckuser},
    {"checkport", Prep::None, false, runCheckport},
    {"registernode", Prep::Registration, true, cmdRegisternode},
    {"registerupdatenode", Prep::Registration, true, cmdRegisterupdatenode},
    {"checkregistered", Prep::None, true, cmdCheckregistered},
    {"unregister", Prep::Registration, true, cmdUnregister},
    {"curl_clone_buffer", Prep::None, true, cmdCurlCloneBuffer},
    {"printserverversion", Prep::None, true, cmdPrintserverversion},
};

// The process keeps only the low 8 bits of a result: a failure such as a negated HTTP status of
// 512 would read as success, so it ends with 1 instead.
int exitStatus(int rc) { return rc != 0 && (rc & 0xff) == 0 ? 1 : rc; }

}  // namespace

int enrolctlMain(int argc, char **argv) {
    std::setlocale(LC_ALL, "");

    const char *argv0 = argc > 0 && argv[0] ? argv[0] : "enrolctl";
    const char *slash = std::strrchr(argv0, '/');
    prog_name = slash ? slash + 1 : argv0;
    const char *alt = getenv("VAROR_PROG_NAME");
    prog_alt_name = alt ? alt : prog_name;

    if (argc < 2) return print_usage();

    const char *sub = argv[1];
    if (std::strcmp(sub, "--version") == 0) {
        std::printf("%-10sVersion %s\n", "enrolctl", node::version_text());
        return 0;
    }
    if (std::strcmp(sub, "--hostname") == 0) return print_hostname();

    main_init_or_die(argv0);
    generate_paths_or_die();
    getmyhostname();
    parseLoggingSetting(getenv("VAROR_LOGGING"));
    sessionSetCredentialStream(stdin);

    if (std::strcmp(sub, "gencert") == 0) {
        init_settings_for_registration();
        return exitStatus(mkcert_makecert());
    }

    const Subcommand *found = nullptr;
    for (const Subcommand &s : kSubcommands) {
        if (std::strcmp(sub, s.name) == 0) found = &s;
    }
    int rc;
    if (found) {
        if (found->prep == Prep::Registration) init_settings_for_registration();
        rc = found->server ? found->run(argc - 2, argv + 2) : found->run(argc, argv);
    } else {
        rc = print_usage();
    }

    sessionCleanupCredentials();
    free_paths();
    return exitStatus(rc);
}
