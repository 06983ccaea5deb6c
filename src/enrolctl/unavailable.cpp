// Subcommands not yet part of this build answer with one clear error.
#include <cstdio>

#include "commands.h"
#include "log.h"

namespace {
int unavailable(const char *name) {
    lm_log("[E]The subcommand %s is not available in this build.", name);
    return 1;
}
}  // namespace

int cmd_checkuser(int, char **) { return unavailable("checkuser"); }
int cmd_checkport(int, char **) { return unavailable("checkport"); }
int mkcert_makecert() { return unavailable("gencert"); }
