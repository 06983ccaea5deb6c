// The authentication request, the configuration document and the method table.
#pragma once

#include <cjson/cJSON.h>

#include <chrono>
#include <memory>

#include "cjson_owner.h"

namespace qvoauth {

using CjsonPtr = node::CJsonPtr;

// The request's data, zero-terminated; bigger announcements are refused before allocating.
inline constexpr unsigned long long kMaxRequestData = 1024 * 1024;

// The whole request must arrive within this time; the Proxy Manager writes it right after
// starting the process.
inline constexpr std::chrono::seconds kRequestTimeout{30};

// Reads request id, length and data from pm_socket. On failure sends the failure reply and
// returns false.
bool readRequest(std::unique_ptr<char[]> *data);

// Parses the request data; unparsable text gives an empty object. Null only without memory.
CjsonPtr parseConfiguration(const char *data);

// The text of obj's first member named key (letter case ignored) when it is a string, else def.
const char *CfgGetString(const cJSON *obj, const char *key, const char *def);

using AuthFunc = int (*)();
struct authers_type {
    const char *name;
    AuthFunc func;
};

// The method named exactly name, or null.
AuthFunc lookup_auth_method(const char *name);

// Applies the configuration keys in order. Returns the chosen method, or null after sending the
// failure reply for a missing or unknown method.
AuthFunc applyConfiguration(const cJSON *cfgRoot);

}  // namespace qvoauth
