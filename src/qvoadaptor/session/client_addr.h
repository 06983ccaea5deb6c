// The browser's address as the proxy is told it: forwarded headers are believed only from
// trusted forwarders (server/trusted_proxies.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/exchange.h"
#include "session/framing.h"

namespace qvo {

// X-Real-IP, else X-Forwarded-For (whole) when the peer is trusted and the value is
// non-empty and shorter than 1024 bytes; else the peer's own address without the port.
std::string clientAddr(const http::fields &headers, const tcp::endpoint &remote);

// The request that tells the proxy the client's address: 0x80 0xFF, the request length in
// 4-byte units, the address length, two zero bytes, the address padded to a multiple of 4.
std::vector<std::uint8_t> clientAddrRequest(std::string_view addr, ByteOrder ord);

}  // namespace qvo
