// The trusted forwarders (-trustedproxies): the peers whose word about the browser's address
// is taken, in a PROXY header before TLS (the server's gate) or in a forwarding header
// (the session's client address).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "server/net.h"

namespace qvo {

// The headers in which a trusted forwarder names the browser, the first present believed.
inline constexpr std::array<std::string_view, 2> kForwardingHeaders{"X-Real-IP", "X-Forwarded-For"};

// Checks and installs the -trustedproxies list (addresses or CIDR ranges separated by
// commas); returns an error text for a malformed list, which leaves the list in force.
// Called at start-up only, before any connection is served.
std::optional<std::string> setTrustedProxies(std::string_view list);

// Whether a connection from this address may name the browser's address.
bool isTrustedProxy(const asio::ip::address &addr);

}  // namespace qvo
