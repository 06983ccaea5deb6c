// Placeholder until the handshake is built.
#include "handshake.h"

#include "errors.h"

namespace qvo {

asio::awaitable<error_code> handshake(WsStream &, tcp::socket &) { co_return errBadRequest; }

asio::awaitable<std::pair<Bytes, error_code>> readBinary(WsStream &) { co_return std::pair{Bytes{}, errBadRequest}; }

}  // namespace qvo
