// The node commands: registernode, registerupdatenode, checkregistered, unregister.
#include <cstdlib>

#include "commands.h"
#include "lookup.h"
#include "registration.h"
#include "session.h"
#include "version_discovery.h"

namespace {

struct NodeId {
    char *p = nullptr;
    ~NodeId() { std::free(p); }
};

}  // namespace

int cmd_registernode(int argc, char **argv) {
    InitCurlGlobal(&argc, &argv);
    int r = determine_server_version();
    if (r == 0) {
        r = register_node_with_server(argc, argv, nullptr);
        if (r == 0) CleanNodeItem(&globStuff.nodeinfo);
    }
    CleanCurlGlobal();
    return r;
}

int cmd_registerupdatenode(int argc, char **argv) {
    InitCurlGlobal(&argc, &argv);
    int r = determine_server_version();
    if (r == 0) {
        NodeId id;
        r = checkorlist_node_with_server(argc, argv, &id.p);
        if (r == 0) {
            r = register_node_with_server(argc, argv, id.p);
            if (r == 0) CleanNodeItem(&globStuff.nodeinfo);
        }
    }
    CleanCurlGlobal();
    return r;
}

int cmd_checkregistered(int argc, char **argv) {
    InitCurlGlobal(&argc, &argv);
    const int r = checkorlist_node_with_server(argc, argv, nullptr);
    CleanCurlGlobal();
    return r;
}

int cmd_unregister(int argc, char **argv) {
    InitCurlGlobal(&argc, &argv);
    int r = determine_server_version();
    if (r == 0) {
        NodeId id;
        r = checkorlist_node_with_server(argc, argv, &id.p);
        if (r == 0) {
            r = unregister_node_with_server(argc, argv, id.p);
            if (r == 0) CleanNodeItem(&globStuff.nodeinfo);
        }
    }
    CleanCurlGlobal();
    return r;
}
