/*
 * Checks a WebSocket upgrade request piece by piece: the subprotocols offered, the Origin against
 * Host, and the shape of the Sec-WebSocket-Key. It also gives the bound on close codes taken from
 * the browser.
 */
#include "session/upgrade.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cctype>

#include "log_text.h"
#include "text.h"

namespace qvo {
namespace {

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

bool offersSubprotocol(const Request &req, std::string_view name) {
    const auto [first, last] = req.equal_range(http::field::sec_websocket_protocol);
    for (auto f = first; f != last; ++f)
        if (anyListItem(sv(f->value()),
                        [&](std::string_view p) { return boost::algorithm::iequals(p, name); }))
            return true;
    return false;
}

std::optional<std::string> originRefused(const Request &req) {
    const std::string_view origin = sv(req[http::field::origin]);
    if (origin.empty()) return std::nullopt;
    const std::string_view host = sv(req[http::field::host]);
    auto notUrl = [&] { return "Origin \"" + logSafe(origin) + "\" is not a URL"; };
    // Any control character, space or non-ASCII byte makes the Origin not a URL before its parts
    // are looked at.
    for (unsigned char c : origin)
        if (c <= 0x20 || c >= 0x7F) return notUrl();
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(origin[0])))
        return notUrl();
    for (char c : origin.substr(0, sep))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return notUrl();
    std::string_view authority = origin.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (boost::algorithm::iequals(authority, host)) return std::nullopt;
    return "Origin \"" + logSafe(origin) + "\" does not match Host \"" + logSafe(host) + "\"";
}

bool validWebSocketKey(std::string_view key) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Only the length, the "==" ending and the alphabet of the first 22 characters are checked;
    // the key is not decoded.
    if (key.size() != 24 || !key.ends_with("==")) return false;
    return key.substr(0, 22).find_first_not_of(alphabet) == std::string_view::npos;
}

bool validCloseCode(std::uint16_t code) { return code < 5000; }

}  // namespace qvo
