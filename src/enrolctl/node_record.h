// One node as the Server reports it, with its conversion from the Server's JSON,
// its text form and its release.
#pragma once

#include <cjson/cJSON.h>

// Text fields are heap strings owned by the record (CleanNodeItem frees them).
struct NodeInfo {
    char *NodeIdAsString;
    int maxtotalsessions;
    int maxperusersessions;
    int WebPortEnable;
    int vdiNode;
    int NodeId;
    int Enabled;
    int Port;
    int allowNewSession;
    int connected;
    int ready;
    int maxtotalsessionsnum;
    int maxperusersessionsnum;
    int WebPort;
    char *NodeNameAndPort;
    char *NodeName;
    char *AuthRole;
    char *ProxyRole;
    char *SSHCommand;
    char *QVOGSSLibrary;
    char *FirstDisplayNumber;
    char *QVOKRB5Library;
    char *appScanAllowed;
    char *altServer;
    char *altClient;
    char *notes;
};

void convertJsonToNodeInfo(const cJSON *cjson_result, NodeInfo *nodeinfo);
char *printNodeInfoBuffer(const NodeInfo *nodeinfo);
void printNodeInfo(const NodeInfo *nodeinfo);
void CleanNodeItem(NodeInfo *nodeinfo);
