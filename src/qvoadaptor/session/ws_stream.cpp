/*
 * Reads one whole message into a fresh buffer and copies it out; a text message fails with
 * NonBinary, and that check comes only after the whole read.
 */
#include "session/ws_stream.h"

#include <boost/beast/core/flat_buffer.hpp>

#include "errors.h"
#include "log.h"

namespace qvo {

asio::awaitable<std::pair<error_code, Bytes>> readBinary(WsStream &ws) {
    logTrace();
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, asTuple);
    if (ec) co_return std::pair{ec, Bytes{}};
    if (!ws.got_binary()) co_return std::pair{AdaptorErr::NonBinary, Bytes{}};
    const auto *p = static_cast<const std::uint8_t *>(buf.cdata().data());
    co_return std::pair{error_code{}, Bytes(p, p + buf.size())};
}

}  // namespace qvo
