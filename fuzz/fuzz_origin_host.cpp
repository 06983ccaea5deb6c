// The checks on a request's Host and on a WebSocket upgrade: the page's Origin against the
// Host, and the offered subprotocols. An accepted Origin names the Host it was sent to; a Host
// plain enough for the security policy is a valid one and carries no policy syntax.
#include <boost/algorithm/string/case_conv.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "server/request_checks.h"
#include "session/upgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto f = fuzzin::fields(data, size, 4);
    auto req = fuzzin::parseRequest("GET", "/qvo12",
                                    {{"Host", f[0]},
                                     {"Origin", f[1]},
                                     {"Sec-WebSocket-Protocol", f[2]},
                                     {"Sec-WebSocket-Protocol", f[3]}});
    if (!req) return 0;
    (void)qvo::refuseRequestHead(*req);
    if (qvo::plainHostPort(f[0]) &&
        (!qvo::validHost(f[0]) || f[0].find_first_of(" \t;,'\"*") != std::string_view::npos))
        std::abort();
    const auto refused = qvo::originRefused(*req);
    const std::string origin = boost::algorithm::to_lower_copy(std::string((*req)[qvo::http::field::origin]));
    const std::string host = boost::algorithm::to_lower_copy(std::string((*req)[qvo::http::field::host]));
    if (!refused && !origin.empty()) {
        const auto sep = origin.find("://");
        if (sep == std::string::npos || origin.find(host, sep + 3) == std::string::npos) std::abort();
    }
    if (refused && refused->empty()) std::abort();

    // "qvo12" is offered exactly when some comma-separated, blank-trimmed item of a
    // Sec-WebSocket-Protocol line says so in any case; the check must not depend on order.
    const bool offered = qvo::offersSubprotocol(*req, "qvo12");
    bool expect = false;
    for (const auto &fld : *req) {
        if (fld.name() != qvo::http::field::sec_websocket_protocol) continue;
        std::string v = boost::algorithm::to_lower_copy(std::string(fld.value()));
        std::size_t start = 0;
        for (;;) {
            const auto comma = v.find(',', start);
            std::string item =
                v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            const auto a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
            if (a != std::string::npos && item.substr(a, b - a + 1) == "qvo12") expect = true;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    if (offered != expect) std::abort();
    return 0;
}
