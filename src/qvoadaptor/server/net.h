// Names for the networking types the adaptor's parts share, and the helpers every part uses
// with them; the coroutine vocabulary is the base's (coro.h). Each file includes the Asio and
// Beast headers of what it uses itself.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "coro.h"

namespace boost::asio::ssl {}
namespace boost::beast::http {}
namespace boost::beast::websocket {}

namespace qvo {

namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// The dual-stack listening socket sees IPv4 peers as IPv4-mapped IPv6 addresses; they are
// IPv4 peers, in the log and to the proxy.
inline asio::ip::address unmapped(const asio::ip::address &a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// host:port, an IPv6 host in brackets.
inline std::string endpointText(const tcp::endpoint &ep) {
    const auto addr = unmapped(ep.address());
    std::string host = addr.to_string();
    if (addr.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

}  // namespace qvo
