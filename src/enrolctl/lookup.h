// Finding this node's registration in the Server's node list, listing every
// registration, and deleting one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// 0 when found; 1 otherwise. With a slot, it receives the node id (or "-1"),
// a heap text the caller frees, or null when no memory could be had for it.
int checkorlist_node_with_server(int argc, char **argv, char **ResultingNodeId);
// 0 deleted, 1 failed or refused, -1 when the Server lacks the v2 interface.
int unregister_node_with_server(int argc, char **argv, const char *nodeIdToRemove);
// 1 for a dotted IPv4 address, 2 for an IPv6 address, 0 otherwise.
int is_ip_address(const char *maybe_ip);
// 1 when ip is the address of one of this machine's IPv4 interfaces.
int does_hostname_match_ip(const char *hostname, const char *ip);
// Does a node registered under nodeName stand for the host sought (both lower case)?
bool nodeNameMatches(const char *nodeName, const char *sought);
// The id of the registration in a node list (the Server's JSON text of size bytes) that
// stands for the host sought (lower case). In list mode every record is printed and none is
// taken; with announce, a match is reported, with its record when details.
std::optional<std::string> findRegistration(const char *text, std::size_t size, const char *sought,
                                            bool listMode, bool announce, bool details);
