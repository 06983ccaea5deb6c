// Registering this node with the Server, or changing its registration.
#pragma once

#include <optional>
#include <string>

#include "curl_owners.h"

// A registration that the Server made, but whose result file could not be written: an
// installer script that reads the file must not take the run for a plain success.
inline constexpr int kResultFileNotWritten = 120;

// 0 registered, 1 refused by the Server or unreachable, kResultFileNotWritten registered
// without its result file. A refused argument writes the result file and ends the program
// with status 1.
int register_node_with_server(int argc, char **argv, const char *nodeIdForUpdate);
// The registration result file in the logs directory; Result 0 is success. False (with a
// message on standard output) when the file could not be written.
bool writeregistrationresultsfile(const char *serverurl, int Result, const char *details);

// The settings read from the registration options (none = not given).
struct RegistrationSettings {
    std::optional<std::string> node_port;
    std::optional<std::string> node_hostname;
    std::optional<std::string> node_proxy;
    std::optional<std::string> node_auth;
    std::optional<std::string> node_enabled;
    std::optional<std::string> node_appscan;
    std::optional<std::string> node_firstdisplayid;
    std::optional<std::string> node_limittotalsession;
    std::optional<std::string> node_limitperuser;
    std::optional<std::string> node_webportenable;
    std::optional<std::string> node_webport;
    std::optional<std::string> node_altserverhost;
    std::optional<std::string> node_altclienthost;
    std::optional<std::string> node_notes;
    std::optional<std::string> node_sshcommand;
    std::optional<std::string> node_kerberosLib;
    std::optional<std::string> node_gssLib;
    std::optional<std::string> node_vdinode;
    int allowNewSession = 0;
    int setAllowNewSession = 0;
    CJsonPtr cjson_Param_OptionObj;
};

// Start values by the Server's interface, then the options in order; a refused
// option does not return.
void readRegistrationOptions(int argc, char **argv, RegistrationSettings &set);
// Writes the result file, logs the "[F]" line and ends with status 1.
[[noreturn]] void refuseRegistration(const char *serverurl, const char *details, const char *logFormat, ...)
    __attribute__((format(printf, 3, 4)));
