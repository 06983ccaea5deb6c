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
void setText(char *&field, const char *value) {
    std::free(field);
    field = strdup(value ? value : "");
}

bool named(const cJSON *item, const char *name) {
    return item->string && strcasecmp(item->string, name) == 0;
}

int boolValue(const cJSON *item) { return cJSON_IsTrue(item) ? 1 : 0; }

// A number, or a string read as a decimal integer; other kinds leave the field.
void setInt(int &field, const cJSON *item) {
    if (cJSON_IsNumber(item))
        field = item->valueint;
    else if (cJSON_IsString(item))
        field = std::atoi(item->valuestring);
}

void setStringIfString(char *&field, const cJSON *item) {
    if (cJSON_IsString(item)) setText(field, item->valuestring);
}

void convertConfig(const cJSON *config, NodeInfo *n) {
    for (const cJSON *c = config->child; c; c = c->next) {
        if (named(c, "limitTotalSessions")) {
            n->maxtotalsessions = boolValue(c);
        } else if (named(c, "limitSessionsPerUser")) {
            n->maxperusersessions = boolValue(c);
        } else if (named(c, "enableWebAdaptor")) {
            n->WebPortEnable = boolValue(c);
        } else if (named(c, "vdiNode")) {
            n->vdiNode = boolValue(c);
        } else if (named(c, "limitTotalSessionsNum")) {
            setInt(n->maxtotalsessionsnum, c);
        } else if (named(c, "limitSessionsPerUserNum")) {
            setInt(n->maxperusersessionsnum, c);
        } else if (named(c, "webAdaptorPort")) {
            setInt(n->WebPort, c);
        } else if (named(c, "SSHCommand")) {
            setStringIfString(n->SSHCommand, c);
        } else if (named(c, "QVOGSSLibrary") || named(c, "gssLib")) {
            setStringIfString(n->QVOGSSLibrary, c);
        } else if (named(c, "FirstDisplayNumber") || named(c, "startingDisplay")) {
            if (cJSON_IsString(c)) {
                setText(n->FirstDisplayNumber, c->valuestring);
            } else if (cJSON_IsNumber(c)) {
                setText(n->FirstDisplayNumber, std::to_string(c->valueint).c_str());
            }
        } else if (named(c, "QVOKRB5Library") || named(c, "kerberosLib")) {
            setStringIfString(n->QVOKRB5Library, c);
        } else if (named(c, "appScanAllowed")) {
            if (cJSON_IsString(c))
                setText(n->appScanAllowed, c->valuestring);
            else if (cJSON_IsTrue(c))
                setText(n->appScanAllowed, "1");
            else if (cJSON_IsFalse(c))
                setText(n->appScanAllowed, "0");
        } else if (named(c, "hostOverrideServer")) {
            setStringIfString(n->altServer, c);
        } else if (named(c, "hostOverrideClient")) {
            setStringIfString(n->altClient, c);
        } else if (named(c, "notes")) {
            setStringIfString(n->notes, c);
        }
    }
}

void setRole(char *&field, const cJSON *item) {
    if (cJSON_IsString(item))
        setText(field, item->valuestring);
    else if (cJSON_IsNull(item))
        setText(field, "");
}

void defaultEmpty(char *&field) {
    if (!field) field = strdup("");
}

const char *orNotProvided(const char *s) { return s && *s ? s : "not provided"; }
const char *yesNo(int b) { return b ? "yes" : "no"; }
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
                setText(n.NodeIdAsString, m->valuestring);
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
            setStringIfString(n.NodeNameAndPort, m);
        } else if (named(m, "hostname")) {
            setStringIfString(n.NodeName, m);
        } else if (named(m, "featureAuth")) {
            setRole(n.AuthRole, m);
        } else if (named(m, "featureProxy")) {
            setRole(n.ProxyRole, m);
        } else if (named(m, "config")) {
            if (cJSON_IsObject(m)) convertConfig(m, &n);
        }
    }

    defaultEmpty(n.NodeNameAndPort);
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
    defaultEmpty(n.altServer);
    defaultEmpty(n.altClient);
    defaultEmpty(n.SSHCommand);
    defaultEmpty(n.QVOGSSLibrary);
    defaultEmpty(n.FirstDisplayNumber);
    defaultEmpty(n.QVOKRB5Library);
    defaultEmpty(n.appScanAllowed);
    defaultEmpty(n.notes);
}

char *printNodeInfoBuffer(const NodeInfo *nodeinfo) {
    const NodeInfo &n = *nodeinfo;
    std::string out;
    node::strAppendf(out, "\n");
    node::strAppendf(out, "Node Information:\n");
    node::strAppendf(out, "-----------------\n");
    if (n.NodeIdAsString)
        node::strAppendf(out, "Node QVOID: %s\n", n.NodeIdAsString);
    else
        node::strAppendf(out, "Node QVOID: %d\n", n.NodeId);
    node::strAppendf(out, "Host: %s\n", n.NodeName ? n.NodeName : "");
    node::strAppendf(out, "Port: %d\n", n.Port);
    node::strAppendf(out, "Authenticator role: %s\n", role(n.AuthRole));
    node::strAppendf(out, "Proxy Manager role: %s\n", role(n.ProxyRole));
    node::strAppendf(out, "Web Adaptor port: %s\n", n.WebPortEnable ? "enabled" : "disabled");
    node::strAppendf(out, "Web Adaptor port number: %d\n", n.WebPort);
    node::strAppendf(out, "Launch new sessions: %s\n", yesNo(n.allowNewSession));
    node::strAppendf(out, "Limit total sessions: %s\n", yesNo(n.maxtotalsessions));
    node::strAppendf(out, "Limit total sessions to: %d\n", n.maxtotalsessionsnum);
    node::strAppendf(out, "Limit sessions per user: %s\n", yesNo(n.maxperusersessions));
    node::strAppendf(out, "Limit sessions per user to: %d\n", n.maxperusersessionsnum);
    node::strAppendf(out, "Application scanning: %s\n", role(n.appScanAllowed));
    node::strAppendf(out, "Starting display ID: %s\n", n.FirstDisplayNumber ? n.FirstDisplayNumber : "0");
    node::strAppendf(out, "SSH command override: %s\n", orNotProvided(n.SSHCommand));
    node::strAppendf(out, "Alternate node address(es) for server connections: %s\n",
                     orNotProvided(n.altServer));
    node::strAppendf(out, "Alternate node address(es) for client connections: %s\n",
                     orNotProvided(n.altClient));
    node::strAppendf(out, "VDI Node: %s\n", n.vdiNode ? "enabled" : "disabled");
    node::strAppendf(out, "Notes: %s\n", orNotProvided(n.notes));
    node::strAppendf(out, "Enabled: %s\n", yesNo(n.Enabled));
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
