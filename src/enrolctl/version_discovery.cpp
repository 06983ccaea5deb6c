// Server version discovery and version comparisons.
#include "version_discovery.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "session.h"

namespace {

constexpr const char *kCompatibilityPath = "/qvo/api/v1/site/compatibility/core";
constexpr size_t kMaxVersionReply = 100;

int failDiscovery(int value) {
    globStuff.server_versionstr = std::string();
    globStuff.server_version.Major = 0;
    globStuff.bServerSupportsV2 = 0;
    return value;
}

int internalBuild() {
    globStuff.server_version.Major = 12;
    globStuff.bServerSupportsV2 = 1;
    return 0;
}

int wrongUrl() {
    setResponseBufferF("Error: Unable to retrieve server information.  The server URL is not correct:\n%s\n",
                       globStuff.server.c_str());
    return failDiscovery(1);
}

// Reads one piece as an unsigned number; false when characters follow it.
bool readPiece(const std::string &piece, std::uint32_t &value) {
    char *end = nullptr;
    value = static_cast<std::uint32_t>(std::strtoul(piece.c_str(), &end, 10));
    return end && *end == '\0';
}

// Cuts the last path components that only name the Server's API, so that a
// URL given with its API path is retried on the site's root.
void shortenServerUrl(std::string &url) {
    for (;;) {
        const size_t slash = url.rfind('/');
        if (slash == std::string::npos) return;
        if (slash == url.size() - 1) {
            url.erase(slash);
            continue;
        }
        const char *last = url.c_str() + slash;
        if (strcasecmp(last, "/qvo") == 0) {
            url.erase(slash);
            return;
        }
        if (strcasecmp(last, "/api") == 0 || strcasecmp(last, "/admin") == 0 ||
            strcasecmp(last, "/qvocore") == 0) {
            url.erase(slash);
            continue;
        }
        return;
    }
}

}  // namespace

void parseServerVersion(const char *text) {
    ServerVer &v = globStuff.server_version;
    std::vector<std::string> pieces;
    const std::string body(text);
    size_t start = 0;
    while (start <= body.size()) {
        size_t dot = body.find('.', start);
        if (dot == std::string::npos) dot = body.size();
        if (dot > start) pieces.push_back(body.substr(start, dot - start));
        start = dot + 1;
    }

    if (pieces.empty()) {
        v.Major = static_cast<std::uint32_t>(std::atoi(text));
        v.Minor = v.Patch = v.Build = 0;
        return;
    }
    std::uint32_t *fields[] = {&v.Major, &v.Minor, &v.Patch, &v.Build};
    for (size_t i = 0; i < 4; ++i) {
        if (i >= pieces.size()) {
            for (size_t k = i; k < 4; ++k) *fields[k] = 0;
            return;
        }
        if (!readPiece(pieces[i], *fields[i])) {
            // A piece with trailing characters ends the parse; a bad Major keeps its number.
            for (size_t k = (i == 0 ? 1 : i); k < 4; ++k) *fields[k] = 0;
            return;
        }
    }
}

void takeServerVersion(const char *text) {
    globStuff.server_versionstr = std::string(text);
    parseServerVersion(text);
    // Servers after 11.5.0.3009 speak the v2 node interface.
    globStuff.bServerSupportsV2 = isserverversionatminimum(11, 5, 0, 3009, 0);
}

int dumb_determine_server_version() {
    LM_TRACE_ENTRY();
    GlobalStuff &g = globStuff;
    char url[8192];
    std::snprintf(url, sizeof url, "%s%s", g.server.c_str(), kCompatibilityPath);

    const CURLcode r = performUrlAction(HTTPTYPE_GET, url);
    if (r != CURLE_OK) {
        setResponseBufferF("Error %d: Unable to retrieve server information!\n%s", static_cast<int>(r),
                           curl_easy_strerror(r));
        g.server_versionstr = std::string();
        g.server_version.Major = 0;
        return static_cast<int>(r);
    }

    long s = 0;
    curl_easy_getinfo(g.curl.get(), CURLINFO_RESPONSE_CODE, &s);
    g.last_curlHttpResponse = s;
    return readVersionReply(s);
}

int readVersionReply(long s) {
    GlobalStuff &g = globStuff;
    if (s == 403) {
        if (std::strstr(g.wb.buf.get(), "<html><head>"))
            setResponseBufferF("Server HTTP Error %ld: Unable to retrieve server information!\n%s\n", s,
                               HTTPResponseCodeErrorToString(403));
        return failDiscovery(-403);
    }
    if (s >= 400) {
        setResponseBufferF(
            "Server HTTP Error %ld: Unable to retrieve server information.\nHTTP response: %s\n", s,
            HTTPResponseCodeErrorToString(s));
        return failDiscovery(static_cast<int>(-s));
    }

    const size_t n = g.wb.bufcurlen;
    const char *body = g.wb.buf.get();
    if (n != 0) {
        if (std::strchr(body, '.') && !std::strstr(body, "Unauthorized")) {
            if (n > kMaxVersionReply) return wrongUrl();
        } else if (std::strstr(body, "INTERNALBUILD_VERSION")) {
            return n <= kMaxVersionReply ? internalBuild() : wrongUrl();
        } else {
            setResponseBufferF("Error %d: Unable to retrieve server information!\n%s", 9,
                               curl_easy_strerror(CURLE_REMOTE_ACCESS_DENIED));
            return failDiscovery(9);
        }
    }

    if (std::strstr(body, "INTERNALBUILD_VERSION")) return internalBuild();
    takeServerVersion(body);
    return 0;
}

void removeFramentFromServer() {
    const size_t hash = globStuff.server.find('#');
    if (hash != std::string::npos) globStuff.server.erase(hash);
}

int determine_server_version() {
    GlobalStuff &g = globStuff;
    removeFramentFromServer();
    int r = dumb_determine_server_version();
    if (r == 0) return 0;
    if (r == -404) {
        const std::string kept = g.server;
        shortenServerUrl(g.server);
        const int second = dumb_determine_server_version();
        if (second == 0) return 0;
        g.server = kept;
        r = second;
    }
    std::printf("%s", g.wb.buf ? g.wb.buf.get() : "");
    std::fflush(stdout);
    return r;
}

int isserverversionatminimum(unsigned major, unsigned minor, unsigned patch, unsigned build, int includemin) {
    const ServerVer &v = globStuff.server_version;
    if (v.Major != major) return v.Major > major;
    if (v.Minor != minor) return v.Minor > minor;
    if (v.Patch != patch) return v.Patch > patch;
    if (v.Build > build) return 1;
    if (v.Build == build) return includemin ? 1 : 0;
    return 0;
}

int compare_versions(const char *a, const char *b) {
    int va[4] = {0, 0, 0, 0};
    int vb[4] = {0, 0, 0, 0};
    const int na = a ? std::sscanf(a, "%d.%d.%d.%d", &va[0], &va[1], &va[2], &va[3]) : 0;
    if (na < 3) {
        std::printf("Version \"%s\" not a proper format\n", a ? a : "");
        return kVersionIncomparableA;
    }
    if (na == 3) va[3] = 0;
    const int nb = b ? std::sscanf(b, "%d.%d.%d.%d", &vb[0], &vb[1], &vb[2], &vb[3]) : 0;
    if (nb < 3) {
        std::printf("Version \"%s\" not a proper format\n", b ? b : "");
        return kVersionIncomparableB;
    }
    if (nb == 3) vb[3] = 0;
    for (int i = 0; i < 4; ++i) {
        if (va[i] != vb[i])
            return static_cast<int>(static_cast<std::uint32_t>(va[i]) - static_cast<std::uint32_t>(vb[i]));
    }
    return 0;
}
