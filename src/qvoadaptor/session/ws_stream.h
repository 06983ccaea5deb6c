// The browser's side of a session: its WebSocket over the connection's TLS stream, which the
// session took from the HTTP server, and the reading of one whole message from it.
#pragma once

#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <utility>
#include <vector>

#include "server/net.h"
#include "server/tls_stream.h"

namespace qvo {

using WsStream = websocket::stream<TlsStream>;

using Bytes = std::vector<std::uint8_t>;

// One whole WebSocket message; a text message gives AdaptorErr::NonBinary.
asio::awaitable<std::pair<error_code, Bytes>> readBinary(WsStream &ws);

}  // namespace qvo
