// The checks on a WebSocket upgrade request before it is accepted: the subprotocol offered
// and the page's origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/exchange.h"

namespace qvo {

// Whether the Sec-WebSocket-Protocol lists offer name (compared without regard to case).
bool offersSubprotocol(const Request &req, std::string_view name);

// A cross-site page must not open sessions with the browser's credentials: the Origin's
// host (with port) must be the Host the request was sent to. No Origin passes. Gives the
// reason for a refusal.
std::optional<std::string> originRefused(const Request &req);

}  // namespace qvo
