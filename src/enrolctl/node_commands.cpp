// The node commands: registernode, registerupdatenode, checkregistered, unregister.
#include <cstdlib>

#include "commands.h"
#include "log.h"
#include "lookup.h"
#include "posix_util.h"
#include "registration.h"
#include "session.h"
#include "version_discovery.h"

namespace {

// registerupdatenode and unregister: discovery, then the lookup that finds this
// node's id, then the action on that id.
int onFoundNode(int argc, char **argv, int (*action)(int, char **, const char *)) {
    InitCurlGlobal(&argc, &argv);
    int r = determine_server_version();
    if (r == 0) {
        char *found = nullptr;
        r = checkorlist_node_with_server(argc, argv, &found);
        const node::UniqueMalloc<char> id(found);
        if (!id) {
            lm_log("[F]Out of memory.");
            std::exit(1);
        }
        if (r == 0) {
            r = action(argc, argv, id.get());
            CleanNodeItem(&globStuff.nodeinfo);
        }
    }
    CleanCurlGlobal();
    return r;
}

}  // namespace

int cmdRegisternode(int argc, char **argv) {
    InitCurlGlobal(&argc, &argv);
    int r = determine_server_version();
    if (r == 0) {
        r = register_node_with_server(argc, argv, nullptr);
        CleanNodeItem(&globStuff.nodeinfo);
    }
    CleanCurlGlobal();
    return r;
}

int cmdRegisterupdatenode(int argc, char **argv) {
    return onFoundNode(argc, argv, register_node_with_server);
}

int cmdCheckregistered(int argc, char **argv) {
    InitCurlGlobal(&argc, &argv);
    const int r = checkorlist_node_with_server(argc, argv, nullptr);
    CleanCurlGlobal();
    return r;
}

int cmdUnregister(int argc, char **argv) { return onFoundNode(argc, argv, unregister_node_with_server); }
