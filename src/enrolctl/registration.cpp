// Registration of this node with the Server: the v1 request and its roles
// request, the v2 create and update, and the reading of the replies.
#include "registration.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "log.h"
#include "node_record.h"
#include "posix_util.h"
#include "session.h"
#include "startup.h"
#include "url_encode.h"
#include "version.h"
#include "version_discovery.h"

namespace {

constexpr size_t kMaxParams = 4095;
constexpr size_t kMaxUrl = 8191;
// The "run" value of the v1 request: the node is ready to run sessions.
constexpr char kV1RunValue[] = "1";
constexpr char kAlreadyRegistered[] = "This machine is already registered with the server.";
constexpr char kRegisteredElsewhere[] = "This machine is already registered with another server.";

// Cuts a request text at max characters without splitting a "%XX" escape.
void cutRequestText(std::string &s, size_t max) {
    if (s.size() <= max) return;
    size_t n = max;
    for (size_t back = 1; back <= 2 && back <= n; ++back)
        if (s[n - back] == '%') n -= back;
    s.resize(n);
}

std::string v1Params(const RegistrationSettings &set) {
    std::string p = "/qvo/api/v1/nodes/" + urlEncode(*set.node_hostname) + "/" +
                    urlEncode(set.node_port.value_or("0")) + "?run=" + kV1RunValue;
    auto add = [&p](const char *key, const std::optional<std::string> &value) {
        if (value) p += std::string(key) + urlEncode(*value);
    };
    add("&altServerHost=", set.node_altserverhost);
    add("&altClientHost=", set.node_altclienthost);
    add("&notes=", set.node_notes);
    add("&webportenable=", set.node_webportenable);
    add("&webport=", set.node_webport);
    cutRequestText(p, kMaxParams);
    return p;
}

const char *roleText(const std::string &v) {
    return v == "1" ? "Enabled" : v == "0" ? "Disabled" : "NotAvailable";
}

bool setNonempty(const std::optional<std::string> &v) { return v && !v->empty(); }

CJsonPtr v2Body(const RegistrationSettings &set, bool create) {
    CJsonPtr body(cJSON_CreateObject());
    cJSON *b = body.get();
    if (!b) return body;
    if (create) {
        cJSON_AddStringToObject(b, "hostname", set.node_hostname->c_str());
        cJSON_AddNumberToObject(b, "port", set.node_port ? std::atoi(set.node_port->c_str()) : 0);
        cJSON_AddBoolToObject(b, "enabled", set.node_enabled == "1");
        cJSON_AddStringToObject(b, "proxy", roleText(set.node_proxy.value_or("")));
        cJSON_AddStringToObject(b, "auth", roleText(set.node_auth.value_or("")));
    } else {
        if (set.node_enabled) cJSON_AddBoolToObject(b, "enabled", *set.node_enabled == "1");
        if (set.node_proxy == "1" || set.node_proxy == "0")
            cJSON_AddStringToObject(b, "proxy", roleText(*set.node_proxy));
        if (set.node_auth == "1" || set.node_auth == "0")
            cJSON_AddStringToObject(b, "auth", roleText(*set.node_auth));
    }
    if (set.setAllowNewSession) cJSON_AddBoolToObject(b, "allowNewSession", set.allowNewSession);

    cJSON *config = cJSON_AddObjectToObject(b, "config");
    if (!config) return body;
    if (set.node_appscan) cJSON_AddBoolToObject(config, "appScanAllowed", *set.node_appscan == "1");
    if (setNonempty(set.node_firstdisplayid))
        cJSON_AddNumberToObject(config, "startingDisplay", std::atoi(set.node_firstdisplayid->c_str()));
    else if (create)
        cJSON_AddNumberToObject(config, "startingDisplay", 1);
    if (set.node_gssLib) cJSON_AddStringToObject(config, "gssLib", set.node_gssLib->c_str());
    if (set.node_kerberosLib) cJSON_AddStringToObject(config, "kerberosLib", set.node_kerberosLib->c_str());
    if (set.node_sshcommand) cJSON_AddStringToObject(config, "sshCommand", set.node_sshcommand->c_str());
    if (set.node_altserverhost)
        cJSON_AddStringToObject(config, "hostOverrideServer", set.node_altserverhost->c_str());
    else if (create)
        cJSON_AddStringToObject(config, "hostOverrideServer", "");
    if (set.node_altclienthost)
        cJSON_AddStringToObject(config, "hostOverrideClient", set.node_altclienthost->c_str());
    else if (create)
        cJSON_AddStringToObject(config, "hostOverrideClient", "");
    if (set.node_notes) cJSON_AddStringToObject(config, "notes", set.node_notes->c_str());
    if (set.cjson_Param_OptionObj) {
        cJSON *flags = cJSON_Duplicate(set.cjson_Param_OptionObj.get(), 1);
        if (flags) cJSON_AddItemToObject(config, "undocFlags", flags);
    }
    auto limit = [config](const std::optional<std::string> &v, const char *flag, const char *num) {
        if (!v) return;
        int n = std::atoi(v->c_str());
        if (n < 0) n = 0;
        cJSON_AddBoolToObject(config, flag, 1);
        cJSON_AddNumberToObject(config, num, n);
    };
    limit(set.node_limittotalsession, "limitTotalSessions", "limitTotalSessionsNum");
    limit(set.node_limitperuser, "limitSessionsPerUser", "limitSessionsPerUserNum");
    if (setNonempty(set.node_webportenable))
        cJSON_AddBoolToObject(config, "enableWebAdaptor", *set.node_webportenable == "1");
    if (setNonempty(set.node_webport))
        cJSON_AddNumberToObject(config, "webAdaptorPort", std::atoi(set.node_webport->c_str()));
    if (setNonempty(set.node_vdinode)) cJSON_AddBoolToObject(config, "vdiNode", *set.node_vdinode == "1");
    return body;
}

// The first (or last) top-level member named "message" in any case whose value is a string.
const char *messageMember(const cJSON *j, bool last) {
    const char *found = nullptr;
    if (!j) return nullptr;
    for (const cJSON *m = j->child; m; m = m->next) {
        if (m->string && strcasecmp(m->string, "message") == 0 && cJSON_IsString(m)) {
            found = m->valuestring;
            if (!last) break;
        }
    }
    return found;
}

bool hasId(const NodeInfo &n) { return !(n.NodeId == -1 && (!n.NodeIdAsString || !*n.NodeIdAsString)); }

int fail() {
    writeregistrationresultsfile(globStuff.server.c_str(), 1, responseText().c_str());
    return 1;
}

int succeed(const char *summary) {
    return writeregistrationresultsfile(globStuff.server.c_str(), 0, summary) ? 0 : kResultFileNotWritten;
}

void printResultBlock() {
    std::printf("-----RESULT-----:\n%s\n-----END RESULT  %zu bytes----\n", globStuff.wb.buf.get(),
                globStuff.wb.bufcurlen);
}

// A 400 reply that is not JSON, after either request.
int fail400NotJson() {
    const std::string body = responseText();
    if (body.find("NodeAlreadyRegistered") != std::string::npos) {
        std::printf("%s\n", kAlreadyRegistered);
        setResponseBuffer(kAlreadyRegistered);
    } else if (body.find("NodeRegisteredWithOtherServer") != std::string::npos) {
        std::printf("%s\n", kRegisteredElsewhere);
        setResponseBuffer(kRegisteredElsewhere);
    } else if (globStuff.wb.bufcurlen == 0) {
        std::printf("Internal error 400 not implemented.\n");
        setResponseBuffer("Internal error 400 not implemented.\n");
    }
    return fail();
}

int failOtherStatus(long s) {
    std::printf("http result = %lu\n\n", static_cast<unsigned long>(s));
    printResultBlock();
    if (globStuff.wb.bufcurlen == 0)
        setResponseBufferF("Internal Error %lu - possible exception on server. Contact administrator.",
                           static_cast<unsigned long>(s));
    return fail();
}

long perform(CURLcode &r) {
    r = sessionPerform();
    long s = 0;
    if (r == CURLE_OK) {
        curl_easy_getinfo(globStuff.curl.get(), CURLINFO_RESPONSE_CODE, &s);
        globStuff.last_curlHttpResponse = s;
    }
    return s;
}

// The v1 roles request after a v1 request answered with 200.
int v1Roles(const RegistrationSettings &set, std::string params, NodeInfo &first) {
    GlobalStuff &g = globStuff;
    if (set.node_proxy == "-" && set.node_auth == "-") {
        const node::UniqueMalloc<char> summary(printNodeInfoBuffer(&first));
        std::printf("%s", summary.get());
        return succeed(summary.get());
    }
    if (set.node_proxy != "-") params += std::string("&proxy=") + (set.node_proxy == "1" ? "1" : "0");
    if (set.node_auth != "-") params += std::string("&auth=") + (set.node_auth == "1" ? "1" : "0");
    g.vUrl = g.server + params;
    cutRequestText(g.vUrl, kMaxUrl);

    g.rb.buf = nullptr;
    g.rb.bufsize = 0;
    g.rb.bReadStream = 0;
    CurlSlistPtr list = PrepareCurlForUrlAction(HTTPTYPE_PUT, g.vUrl.c_str(), &g.authType);
    if (list) SETOPT_OR_DIE(g.curl.get(), CURLOPT_HTTPHEADER, list.get());
    CURLcode r;
    const long s = perform(r);
    if (r != CURLE_OK) {
        CleanNodeItem(&g.nodeinfo);
        g.nodeinfo = first;
        first = NodeInfo{};
        const node::UniqueMalloc<char> summary(printNodeInfoBuffer(&g.nodeinfo));
        std::printf("%s", summary.get());
        std::printf("Warning: Node has been registered but Roles were not updated properly.\n");
        return succeed(summary.get());
    }
    CJsonPtr j(cJSON_ParseWithLength(g.wb.buf.get(), g.wb.bufcurlen));
    if (s == 200) {
        if (j) {
            CleanNodeItem(&g.nodeinfo);
            convertJsonToNodeInfo(j.get(), &g.nodeinfo);
        }
        const node::UniqueMalloc<char> summary(printNodeInfoBuffer(&g.nodeinfo));
        std::printf("%s", summary.get());
        if (!hasId(g.nodeinfo)) return fail();
        return succeed(summary.get());
    }
    if (s == 400) {
        if (!j) return fail400NotJson();
        const char *m = messageMember(j.get(), true);
        std::string e2 = m ? m : "failed -- unknown error.";
        if (e2.find("NodeAlreadyRegistered") != std::string::npos)
            e2 = std::string(kAlreadyRegistered) + "\n";
        else if (e2.find("NodeRegisteredWithOtherServer") != std::string::npos)
            std::printf("%s\n", kRegisteredElsewhere);
        std::printf("%s\n", e2.c_str());
        setResponseBuffer(e2);
        return fail();
    }
    return failOtherStatus(s);
}

// The node's port (a new registration) and the options; a refused argument does not return.
void readArguments(int argc, char **argv, bool create, RegistrationSettings &set) {
    if (argc < 1) {
        writeregistrationresultsfile("", 1, "Missing arguments for node registration");
        lm_log("[F]Missing arguments for node registration\n\n%s.", usageText("").c_str());
        std::exit(1);
    }
    if (create) {
        if (!argv[0] || std::atoi(argv[0]) == 0) {
            writeregistrationresultsfile("", 1, "Missing connection node port");
            lm_log("[F]Missing connection node port.");
            std::exit(1);
        }
        set.node_port = argv[0];
        --argc;
        ++argv;
    }
    readRegistrationOptions(argc, argv, set);
    if (!set.node_hostname) set.node_hostname = thiscn_hostname;
}

void warnOfOlderServer() {
    const GlobalStuff &g = globStuff;
    if (g.bAllowDiffVersions || !g.server_versionstr || g.server_versionstr->empty()) return;
    const char *nodeVersion = node::version_text();
    const int cmp = compare_versions(nodeVersion, g.server_versionstr->c_str());
    if (cmp != kVersionIncomparableA && cmp != kVersionIncomparableB && cmp > 0)
        std::printf("\nWARNING: The QVO Server version %s is older than the Node version %s\n\n",
                    g.server_versionstr->c_str(), nodeVersion);
}

// The v1 request: everything in the URL's query.
CurlSlistPtr prepareV1Request(const std::string &params) {
    GlobalStuff &g = globStuff;
    g.vUrl = g.server + params;
    cutRequestText(g.vUrl, kMaxUrl);
    g.rb.buf = nullptr;
    g.rb.bufsize = 0;
    CurlSlistPtr list = PrepareCurlForUrlAction(HTTPTYPE_POST, g.vUrl.c_str(), &g.authType);
    if (list) SETOPT_OR_DIE(g.curl.get(), CURLOPT_HTTPHEADER, list.get());
    return list;
}

// The v2 request: a JSON body, POSTed for a new node, PUT for a change. `body` must outlive the
// transfer.
CurlSlistPtr prepareV2Request(RegistrationSettings &set, const char *nodeIdForUpdate, CJsonTextPtr &body) {
    GlobalStuff &g = globStuff;
    const bool create = nodeIdForUpdate == nullptr;
    g.vUrl = g.server + "/qvo/api/v2/nodes";
    if (!create) g.vUrl += "/" + urlEncode(nodeIdForUpdate);
    cutRequestText(g.vUrl, kMaxUrl);
    g.rb.buf = nullptr;
    g.rb.bufsize = 0;
    CurlSlistPtr list =
        PrepareCurlForUrlAction(create ? HTTPTYPE_POST : HTTPTYPE_PUT, g.vUrl.c_str(), &g.authType);
    if (create && !set.node_proxy) set.node_proxy = "0";
    const CJsonPtr json = v2Body(set, create);
    body.reset(json ? cJSON_Print(json.get()) : nullptr);
    for (const char *line :
         {"Accept: application/json,text/plain", "Content-Type: application/json;charset=utf-8", "Expect: "})
        if (!addHeader(list, line)) break;
    SETOPT_OR_DIE(g.curl.get(), CURLOPT_HTTPHEADER, list.get());
    const char *fields = body ? body.get() : "";
    const size_t len = std::strlen(fields);
    if (create) {
        SETOPT(g.curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(len));
        SETOPT(g.curl.get(), CURLOPT_POSTFIELDS, fields);
    } else {
        g.rb.buf = fields;
        g.rb.bufsize = len;
        g.rb.bReadStream = 0;
        SETOPT(g.curl.get(), CURLOPT_UPLOAD, 1L);
        SETOPT(g.curl.get(), CURLOPT_INFILESIZE, static_cast<long>(len));
    }
    return list;
}

// The Server's "NodeAlreadyRegistered" and "NodeRegisteredWithOtherServer" in our words.
void explainConflict(std::string &text) {
    if (text.find("NodeAlreadyRegistered") != std::string::npos)
        text = std::string(kAlreadyRegistered) + "\n";
    else if (text.find("NodeRegisteredWithOtherServer") != std::string::npos)
        text = std::string(kRegisteredElsewhere) + "\n";
}

// Any answer but 200: its message printed and kept in the response buffer.
int refusedRegistration(long status, const cJSON *j, const RegistrationSettings &set) {
    GlobalStuff &g = globStuff;
    switch (status) {
        case 400: {
            if (!j) return fail400NotJson();
            char m[1024];
            const char *msg = messageMember(j, false);
            std::snprintf(m, sizeof m, "Server response: %s\n", msg ? msg : "");
            std::string text = m;
            explainConflict(text);
            std::printf("Register error message: %s\n", text.c_str());
            setResponseBuffer(text);
            return fail();
        }
        case 403:
            if (std::strstr(g.wb.buf.get(), "<html><head>"))
                setResponseBufferF("Error: Unable to register node %s with server!\n%s\n",
                                   set.node_hostname->c_str(), HTTPResponseCodeErrorToString(403));
            std::printf("Error: Unable to register node %s with server!\n", set.node_hostname->c_str());
            printResultBlock();
            return fail();
        case 409: {
            if (!j) return fail();
            const char *msg = messageMember(j, false);
            std::string e = msg ? msg : "failed -- unknown error.";
            if (msg) explainConflict(e);
            std::printf("%s\n", e.c_str());
            setResponseBuffer(e);
            return fail();
        }
        default: return failOtherStatus(status);
    }
}

// A 200 answer: the node as the Server now has it; a v1 Server then takes the roles.
int registered(const cJSON *j, bool v2, const RegistrationSettings &set, const std::string &params) {
    NodeInfo first{};
    if (j) {
        convertJsonToNodeInfo(j, &first);
        if (!hasId(first)) {
            CleanNodeItem(&first);
            return fail();
        }
    }
    if (v2) {
        const node::UniqueMalloc<char> summary(printNodeInfoBuffer(&first));
        CleanNodeItem(&first);
        std::printf("%s", summary.get());
        return succeed(summary.get());
    }
    const int result = v1Roles(set, params, first);
    CleanNodeItem(&first);
    return result;
}

}  // namespace

int register_node_with_server(int argc, char **argv, const char *nodeIdForUpdate) {
    lm_log("[T]%s:%d", __func__, __LINE__);
    GlobalStuff &g = globStuff;
    RegistrationSettings set;
    readArguments(argc, argv, nodeIdForUpdate == nullptr, set);
    warnOfOlderServer();

    const bool v2 = g.bServerSupportsV2 != 0;
    const std::string params = v2 ? std::string() : v1Params(set);
    CJsonTextPtr v2_post_fields;
    CurlSlistPtr list =
        v2 ? prepareV2Request(set, nodeIdForUpdate, v2_post_fields) : prepareV1Request(params);

    CURLcode r;
    const long s = perform(r);
    g.rb.buf = nullptr;  // the body text dies with this call
    g.rb.bufsize = 0;
    list.reset();
    if (r != CURLE_OK) {
        std::printf("Error: Unable to register node with server!\n");
        std::printf("%s. (%d).\n", curl_easy_strerror(r), static_cast<int>(r));
        setResponseBufferF("Error %d: Unable to register node %s with server!\n%s", static_cast<int>(r),
                           set.node_hostname->c_str(), curl_easy_strerror(r));
        return fail();
    }
    const CJsonPtr j(cJSON_ParseWithLength(g.wb.buf.get(), g.wb.bufcurlen));
    if (s != 200) return refusedRegistration(s, j.get(), set);
    return registered(j.get(), v2, set, params);
}
