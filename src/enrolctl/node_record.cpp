// The node record: conversion from the Server's JSON, its text form, its release.
#include "node_record.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "strfmt.h"

namespace {

// Replaces an owned text field with a copy (a later member of the same name wins).
void set_text(char *&field, const char *value) {
    std::free(field);
    field = strdup(value ? value : "");
}

bool named(const cJSON *item, const char *name) {
    return item->string && strcasecmp(item->string, name) == 0;
}

int bool_value(const cJSON *item) { return cJSON_IsTrue(item) ? 1 : 0; }

// A number, or a string read as a decimal integer; other kinds leave the field.
void set_int(int &field, const cJSON *item) {
    if (cJSON_IsNumber(item))
        field = item->valueint;
    else if (cJSON_IsString(item))
        field = std::atoi(item->valuestring);
}

void set_string_if_string(char *&field, const cJSON *item) {
    if (cJSON_IsString(item)) set_text(field, item->valuestring);
}

void convert_config(const cJSON *config, NodeInfo *n) {
    for (const cJSON *c = config->child; c; c = c->next) {
        if (named(c, "limitTotalSessions")) {
            n->maxtotalsessions = bool_value(c);
        } else if (named(c, "limitSessionsPerUser")) {
            n->maxperusersessions = bool_value(c);
        } else if (named(c, "enableWebAdaptor")) {
            n->WebPortEnable = bool_value(c);
        } else if (named(c, "vdiNode")) {
            n->vdiNode = bool_value(c);
        } else if (named(c, "limitTotalSessionsNum")) {
            set_int(n->maxtotalsessionsnum, c);
        } else if (named(c, "limitSessionsPerUserNum")) {
            set_int(n->maxperusersessionsnum, c);
        } else if (named(c, "webAdaptorPort")) {
            set_int(n->WebPort, c);
        } else if (named(c, "SSHCommand")) {
            set_string_if_string(n->SSHCommand, c);
        } else if (named(c, "QVOGSSLibrary") || named(c, "gssLib")) {
            set_string_if_string(n->QVOGSSLibrary, c);
        } else if (named(c, "FirstDisplayNumber") || named(c, "startingDisplay")) {
            if (cJSON_IsString(c)) {
                set_text(n->FirstDisplayNumber, c->valuestring);
            } else if (cJSON_IsNumber(c)) {
                set_text(n->FirstDisplayNumber, std::to_string(c->valueint).c_str());
            }
        } else if (named(c, "QVOKRB5Library") || named(c, "kerberosLib")) {
            set_string_if_string(n->QVOKRB5Library, c);
        } else if (named(c, "appScanAllowed")) {
            if (cJSON_IsString(c))
                set_text(n->appScanAllowed, c->valuestring);
            else if (cJSON_IsTrue(c))
                set_text(n->appScanAllowed, "1");
            else if (cJSON_IsFalse(c))
                set_text(n->appScanAllowed, "0");
        } else if (named(c, "hostOverrideServer")) {
            set_string_if_string(n->altServer, c);
        } else if (named(c, "hostOverrideClient")) {
            set_string_if_string(n->altClient, c);
        } else if (named(c, "notes")) {
            set_string_if_string(n->notes, c);
        }
    }
}

void set_role(char *&field, const cJSON *item) {
    if (cJSON_IsString(item))
        set_text(field, item->valuestring);
    else if (cJSON_IsNull(item))
        set_text(field, "");
}

void default_empty(char *&field) {
    if (!field) field = strdup("");
}

const char *or_not_provided(const char *s) { return s && *s ? s : "not provided"; }
const char *yes_no(int b) { return b ? "yes" : "no"; }
const char *role(const char *s) { return s && s[0] == '1' ? "enabled" : "not enabled"; }

}  // namespace

void convertJsonToNodeInfo(const cJSON *cjson_result, NodeInfo *nodeinfo) {
    if (!cjson_result || !nodeinfo) return;
    NodeInfo &n = *nodeinfo;
    n = NodeInfo{};
    n.NodeId = -1;

    for (const cJSON *m = cjson_result->child; m; m = m->next) {
        if (named(m, "Id")) {
            if (cJSON_IsString(m))
                set_text(n.NodeIdAsString, m->valuestring);
            else if (cJSON_IsNumber(m))
                n.NodeId = m->valueint;
        } else if (named(m, "enabled")) {
            if (cJSON_IsTrue(m)) n.Enabled = 1;
        } else if (named(m, "port")) {
            if (cJSON_IsNumber(m)) n.Port = m->valueint;
        } else if (named(m, "allowNewSession")) {
            if (cJSON_IsTrue(m)) n.allowNewSession = 1;
        } else if (named(m, "connected")) {
            if (cJSON_IsTrue(m)) n.connected = 1;
        } else if (named(m, "ready")) {
            if (cJSON_IsTrue(m)) n.ready = 1;
        } else if (named(m, "NameAndPort")) {
            set_string_if_string(n.NodeNameAndPort, m);
        } else if (named(m, "hostname")) {
            set_string_if_string(n.NodeName, m);
        } else if (named(m, "featureAuth")) {
            set_role(n.AuthRole, m);
        } else if (named(m, "featureProxy")) {
            set_role(n.ProxyRole, m);
        } else if (named(m, "config")) {
            if (cJSON_IsObject(m)) convert_config(m, &n);
        }
    }

    default_empty(n.NodeNameAndPort);
    if (!n.NodeName && n.NodeNameAndPort[0]) {
        // "host:port"; a text without ":" is taken as the host name alone.
        const char *colon = std::strchr(n.NodeNameAndPort, ':');
        if (colon) {
            n.NodeName = strndup(n.NodeNameAndPort, static_cast<size_t>(colon - n.NodeNameAndPort));
            n.Port = std::atoi(colon + 1);
        } else {
            n.NodeName = strdup(n.NodeNameAndPort);
        }
    }
    default_empty(n.altServer);
    default_empty(n.altClient);
    default_empty(n.SSHCommand);
    default_empty(n.QVOGSSLibrary);
    default_empty(n.FirstDisplayNumber);
    default_empty(n.QVOKRB5Library);
    default_empty(n.appScanAllowed);
    default_empty(n.notes);
}

char *printNodeInfoBuffer(const NodeInfo *nodeinfo) {
    const NodeInfo &n = *nodeinfo;
    std::string out;
    node::str_appendf(out, "\n");
    node::str_appendf(out, "Node Information:\n");
    node::str_appendf(out, "-----------------\n");
    if (n.NodeIdAsString)
        node::str_appendf(out, "Node QVOID: %s\n", n.NodeIdAsString);
    else
        node::str_appendf(out, "Node QVOID: %d\n", n.NodeId);
    node::str_appendf(out, "Host: %s\n", n.NodeName ? n.NodeName : "");
    node::str_appendf(out, "Port: %d\n", n.Port);
    node::str_appendf(out, "Authenticator role: %s\n", role(n.AuthRole));
    node::str_appendf(out, "Proxy Manager role: %s\n", role(n.ProxyRole));
    node::str_appendf(out, "Web Adaptor port: %s\n", n.WebPortEnable ? "enabled" : "disabled");
    node::str_appendf(out, "Web Adaptor port number: %d\n", n.WebPort);
    node::str_appendf(out, "Launch new sessions: %s\n", yes_no(n.allowNewSession));
    node::str_appendf(out, "Limit total sessions: %s\n", yes_no(n.maxtotalsessions));
    node::str_appendf(out, "Limit total sessions to: %d\n", n.maxtotalsessionsnum);
    node::str_appendf(out, "Limit sessions per user: %s\n", yes_no(n.maxperusersessions));
    node::str_appendf(out, "Limit sessions per user to: %d\n", n.maxperusersessionsnum);
    node::str_appendf(out, "Application scanning: %s\n", role(n.appScanAllowed));
    node::str_appendf(out, "Starting display ID: %s\n", n.FirstDisplayNumber ? n.FirstDisplayNumber : "0");
    node::str_appendf(out, "SSH command override: %s\n", or_not_provided(n.SSHCommand));
    node::str_appendf(out, "Alternate node address(es) for server connections: %s\n", or_not_provided(n.altServer));
    node::str_appendf(out, "Alternate node address(es) for client connections: %s\n", or_not_provided(n.altClient));
    node::str_appendf(out, "VDI Node: %s\n", n.vdiNode ? "enabled" : "disabled");
    node::str_appendf(out, "Notes: %s\n", or_not_provided(n.notes));
    node::str_appendf(out, "Enabled: %s\n", yes_no(n.Enabled));
    return strdup(out.c_str());
}

void printNodeInfo(const NodeInfo *nodeinfo) {
    char *text = printNodeInfoBuffer(nodeinfo);
    if (!text) return;
    std::printf("%s", text);
    std::free(text);
}

void CleanNodeItem(NodeInfo *nodeinfo) {
    if (!nodeinfo) return;
    for (char **field :
         {&nodeinfo->NodeIdAsString, &nodeinfo->NodeNameAndPort, &nodeinfo->NodeName, &nodeinfo->altServer,
          &nodeinfo->altClient, &nodeinfo->notes, &nodeinfo->AuthRole, &nodeinfo->ProxyRole,
          &nodeinfo->SSHCommand, &nodeinfo->QVOGSSLibrary, &nodeinfo->FirstDisplayNumber,
          &nodeinfo->QVOKRB5Library, &nodeinfo->appScanAllowed}) {
        std::free(*field);
        *field = nullptr;
    }
}
