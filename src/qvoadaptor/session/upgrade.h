// The checks on a WebSocket upgrade request before it is accepted: the subprotocol offered
// and the page's origin.
#pragma once

#include <cstdint>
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

// Whether a Sec-WebSocket-Key is what a client must send: 16 bytes in base64 (24 characters,
// the last two "=").
bool validWebSocketKey(std::string_view key);

// Whether a close code received from the browser is one an endpoint may send. The WebSocket
// library refuses the reserved ones below 5000 itself.
bool validCloseCode(std::uint16_t code);

}  // namespace qvo
