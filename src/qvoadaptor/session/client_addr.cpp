/*
 * Chooses the browser address passed to the proxy and encodes the request that carries it.
 */
#include "session/client_addr.h"

#include "server/trusted_proxies.h"
#include "text.h"

namespace qvo {
namespace {

constexpr std::size_t headerLimit = 1024;

}  // namespace

std::string clientAddr(const http::fields &headers, const tcp::endpoint &remote) {
    if (isTrustedProxy(remote.address())) {
        for (auto name : kForwardingHeaders) {
            auto it = headers.find(name);
            if (it == headers.end()) continue;
            auto v = it->value();
            // Headers are tried in kForwardingHeaders order; an empty or over-long value falls
            // through to the next header, then to the peer's address.
            if (!v.empty() && v.size() < headerLimit) return std::string(v.data(), v.size());
        }
    }
    return unmapped(remote.address()).to_string();
}

std::vector<std::uint8_t> clientAddrRequest(std::string_view addr, ByteOrder ord) {
    // Example: an 8-byte address gives len 16 and a length field of 4; bytes 6 and 7 stay zero
    // from the initialisation.
    const std::size_t len = 8 + align4(addr.size());
    std::vector<std::uint8_t> req(len, 0);
    req[0] = 0x80;
    req[1] = 0xFF;
    putU16(&req[2], static_cast<std::uint16_t>(len / 4), ord);
    putU16(&req[4], static_cast<std::uint16_t>(addr.size()), ord);
    std::copy(addr.begin(), addr.end(), req.begin() + 8);
    return req;
}

}  // namespace qvo
