// Node lookup, listing and unregistration.
#include "lookup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "c_handle.h"
#include "log.h"
#include "session.h"
#include "startup.h"
#include "url_encode.h"

namespace {

constexpr size_t kMaxUrl = 8191;

using IfaddrsPtr = node::CHandle<ifaddrs, freeifaddrs>;

std::string lower(const char *s) {
    std::string out(s ? s : "");
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void printResultBlock(long status) {
    std::printf("http result = %lu\n\n", static_cast<unsigned long>(status));
    std::printf("-----RESULT-----:\n%s\n-----END RESULT  %zu bytes----\n", globStuff.wb.buf.get(),
                globStuff.wb.bufcurlen);
}

// The NodeInfo records of one lookup, released together.
struct NodeList {
    std::vector<NodeInfo> nodes;
    ~NodeList() {
        for (NodeInfo &n : nodes) CleanNodeItem(&n);
    }
};

}  // namespace

int is_ip_address(const char *maybe_ip) {
    if (!maybe_ip) return 0;
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, maybe_ip, buf) == 1) return 1;
    if (inet_pton(AF_INET6, maybe_ip, buf) == 1) return 2;
    return 0;
}

int does_hostname_match_ip(const char *, const char *ip) {
    if (!ip) return 0;
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) return 0;
    const IfaddrsPtr list(raw);
    for (const ifaddrs *i = raw; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        in_addr a;
        std::memcpy(&a, &reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr, sizeof a);
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&a.s_addr);
        char text[16];
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        if (std::strcmp(text, ip) == 0) return 1;
    }
    return 0;
}

bool nodeNameMatches(const char *nodeName, const char *sought) {
    if (!nodeName) return false;
    if (std::strcmp(nodeName, sought) == 0) return true;
    if (is_ip_address(nodeName) && does_hostname_match_ip(sought, nodeName)) return true;

    // A name without its domain stands for the full one: node1 and node1.example.org.
    const size_t ln = std::strlen(nodeName), ls = std::strlen(sought);
    const char *shorter = ls < ln ? sought : nodeName;
    const char *longer = ls < ln ? nodeName : sought;
    if (ln == ls) {
        shorter = sought;
        longer = nodeName;
    }
    const size_t n = std::strlen(shorter);
    if (std::strncmp(longer, shorter, n) == 0 && (longer[n] == '.' || longer[n] == '\0')) {
        std::printf("Found partial match FQDN missing so assuming match (\"%s\" in \"%s\")\n", shorter,
                    longer);
        return true;
    }
    return false;
}

std::optional<std::string> findRegistration(const char *text, size_t size, const char *sought, bool listMode,
                                            bool announce, bool details) {
    CJsonPtr doc(cJSON_ParseWithLength(text, size));
    if (!doc || !doc->child) return std::nullopt;

    NodeList nodes;
    for (const cJSON *c = doc->child; c; c = c->next) nodes.nodes.emplace_back();
    const NodeInfo *match = nullptr;
    size_t idx = 0;
    for (const cJSON *c = doc->child; c; c = c->next, ++idx) {
        NodeInfo &n = nodes.nodes[idx];
        convertJsonToNodeInfo(c, &n);
        if (listMode) {
            printNodeInfo(&n);
            continue;
        }
        if (n.NodeName && nodeNameMatches(lower(n.NodeName).c_str(), sought)) match = &n;
    }
    if (!match) return std::nullopt;

    const std::string id = match->NodeIdAsString ? match->NodeIdAsString : std::to_string(match->NodeId);
    if (announce) {
        std::printf("This connection node is registered with the server.\n");
        if (details) printNodeInfo(match);
    }
    return id;
}

int checkorlist_node_with_server(int argc, char **argv, char **ResultingNodeId) {
    lm_log("[T]%s:%d", __func__, __LINE__);
    GlobalStuff &g = globStuff;

    bool details = false;
    if (argc > 0 && argv[0] && strcasecmp(argv[0], "-v") == 0) {
        details = true;
        --argc;
        ++argv;
    }
    const bool listMode = !ResultingNodeId && argc >= 1;
    // Every remaining argument is looked at, so that none given first is ignored.
    std::string sought = lower(thiscn_hostname);
    for (int i = 0; i < argc; ++i) {
        if (!argv[i]) continue;
        const std::string arg = lower(argv[i]);
        const size_t at = arg.find("hostname:");
        if (at != std::string::npos) sought = arg.substr(at + 9);
    }

    auto finish = [&](int result, const char *id) {
        if (ResultingNodeId) *ResultingNodeId = strdup(result == 0 ? id : "-1");
        return result;
    };

    const std::string url = g.server + "/qvo/api/v1/nodes";
    const CURLcode r = performUrlAction(HTTPTYPE_GET, url.c_str());
    if (r != CURLE_OK) {
        std::printf("Error: Unable to obtain list of nodes from server!\n");
        std::printf("%s. (%d).\n", curl_easy_strerror(r), static_cast<int>(r));
        return finish(1, nullptr);
    }
    long s = 0;
    curl_easy_getinfo(g.curl.get(), CURLINFO_RESPONSE_CODE, &s);
    g.last_curlHttpResponse = s;
    if (s == 400) return finish(1, nullptr);
    if (s != 200) {
        if (!ResultingNodeId) printResultBlock(s);
        return finish(1, nullptr);
    }

    const std::optional<std::string> id =
        findRegistration(g.wb.buf.get(), g.wb.bufcurlen, sought.c_str(), listMode, !ResultingNodeId, details);
    return id ? finish(0, id->c_str()) : finish(1, nullptr);
}

int unregister_node_with_server(int argc, char **argv, const char *nodeIdToRemove) {
    lm_log("[T]%s:%d", __func__, __LINE__);
    GlobalStuff &g = globStuff;
    if (!g.bServerSupportsV2) return -1;

    // Every remaining argument: "verbose:" options, and the "hostname:" that the
    // lookup before has used; anything else is refused.
    for (int i = 0; i < argc; ++i) {
        if (!argv[i]) continue;
        const std::string arg = lower(argv[i]);
        if (arg.find("verbose:") == std::string::npos) {
            if (arg.find("hostname:") != std::string::npos) continue;
            lm_log("[F]unregister_node_with_server invalid argument: %s.", arg.c_str());
            std::exit(1);
        }
        const size_t colon = arg.find(':');
        g.bVerbose = arg[colon + 1] == '1' ? 1 : 0;
    }
    if (!nodeIdToRemove) {
        lm_log("[F]unregister_node_with_server -- missing node id.");
        std::exit(1);
    }

    std::string url = g.server + "/qvo/api/v2/nodes/" + urlEncode(nodeIdToRemove);
    if (url.size() > kMaxUrl) url.resize(kMaxUrl);
    const CURLcode r = performUrlAction(HTTPTYPE_DELETE, url.c_str());
    if (r != CURLE_OK) {
        std::printf("Error: Unable to unregister node with server!\n");
        std::printf("%s. (%d).\n", curl_easy_strerror(r), static_cast<int>(r));
        return 1;
    }
    long s = 0;
    curl_easy_getinfo(g.curl.get(), CURLINFO_RESPONSE_CODE, &s);
    g.last_curlHttpResponse = s;
    if (s == 200) {
        std::printf("Node %s was successfully deleted.\n", nodeIdToRemove);
        return 0;
    }
    if (s == 400) {
        if (std::strstr(g.wb.buf.get(), "NodeDeleteConnected"))
            std::printf("This machine is currently connected and cannot be unregistered from the server.\n");
        else if (std::strstr(g.wb.buf.get(), "NodeNotExists"))
            std::printf("This machine has already been unregistered from the server.\n");
        else
            std::printf("%s", g.wb.buf.get());
        std::printf("\n");
        return 1;
    }
    printResultBlock(s);
    return 1;
}
