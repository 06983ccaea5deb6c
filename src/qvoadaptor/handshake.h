// The first exchange of a WebSocket session: the browser's proxy-socket request, answered
// in stand-alone mode by the adaptor, in PM mode by the Proxy Manager through StartSSL.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "net.h"

namespace qvo {

using Bytes = std::vector<std::uint8_t>;

// Reads the browser's first message and answers it. No error: the browser has its answer
// and, in PM mode, sock is ready for the X11 traffic. Logs nothing, closes nothing.
asio::awaitable<error_code> handshake(WsStream &ws, tcp::socket &sock);

// One whole WebSocket message; a text message gives errNonBinaryError.
asio::awaitable<std::pair<Bytes, error_code>> readBinary(WsStream &ws);

}  // namespace qvo
