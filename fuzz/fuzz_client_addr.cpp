// The browser's address as told to the proxy: the trusted-proxy list (addresses and CIDR
// ranges), the forwarded headers, and the client-address request built from them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "server/trusted_proxies.h"
#include "session/client_addr.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto f = fuzzin::fields(data, size, 4);
    // A refused list leaves the one before in place; start each input from "nobody".
    check(!qvo::setTrustedProxies(""));
    if (qvo::setTrustedProxies(f[0])) return 0;

    qvo::error_code ec;
    const auto peer = qvo::asio::ip::make_address(std::string(f[1]), ec);
    if (ec) return 0;
    // A peer written in the list as a plain address is trusted.
    std::string_view list = f[0];
    for (;;) {
        const auto comma = list.find(',');
        std::string item(list.substr(0, comma));
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        qvo::error_code iec;
        if (qvo::asio::ip::make_address(item, iec) == peer && !iec) check(qvo::isTrustedProxy(peer));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }

    auto req = fuzzin::parseRequest("GET", "/qvo12", {{"X-Real-IP", f[2]}, {"X-Forwarded-For", f[3]}});
    if (!req) return 0;
    const std::string addr = qvo::clientAddr(*req, {peer, 40000});
    check(!addr.empty() && addr.size() < 1024);
    if (!qvo::isTrustedProxy(peer)) check(addr.find_first_of(",; ") == std::string::npos);

    for (auto ord : {qvo::ByteOrder::Big, qvo::ByteOrder::Little}) {
        const auto r = qvo::clientAddrRequest(addr, ord);
        check(r.size() % 4 == 0 && r.size() >= 8 + addr.size() && r.size() < 8 + addr.size() + 4);
        check(r[0] == 0x80 && r[1] == 0xFF && qvo::u16(&r[2], ord) * 4u == r.size());
        check(qvo::u16(&r[4], ord) == addr.size());
        check(std::string_view(reinterpret_cast<const char *>(&r[8]), addr.size()) == addr);
    }
    return 0;
}
