#include "session/ws_stream.h"

#include <boost/beast/core/flat_buffer.hpp>

#include "errors.h"
#include "log.h"

namespace qvo {

asio::awaitable<std::pair<Bytes, error_code>> readBinary(WsStream &ws) {
    logTrace();
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, asTuple);
    if (ec) co_return std::pair{Bytes{}, ec};
    if (!ws.got_binary()) co_return std::pair{Bytes{}, AdaptorErr::NonBinary};
    const auto *p = static_cast<const std::uint8_t *>(buf.cdata().data());
    co_return std::pair{Bytes(p, p + buf.size()), error_code{}};
}

}  // namespace qvo
