/*
 * Keeps the list of forwarders whose word about a browser's address is believed, as IPv4 and IPv6
 * address ranges. setTrustedProxies parses a comma-separated list and replaces the list in force
 * only when every item parses. isTrustedProxy compares an address only against ranges of its own
 * family. Until a list is installed, the loopback ranges are trusted.
 */
#include "server/trusted_proxies.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "text.h"

namespace qvo {
namespace {

// One address range; bytes holds the network address, and only the first prefix bits of it are
// compared.
struct Range {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    unsigned prefix = 0;

    // Compares whole bytes, then the top bits of the last partial byte. For /20, bytes 0 and 1 are
    // compared in full and byte 2 under mask 0xF0. The prefix limits checked in parseCidr keep an
    // IPv4 range within the address's 4 bytes.
    bool contains(const std::uint8_t *addr) const {
        unsigned bits = prefix;
        for (std::size_t i = 0; bits > 0; ++i) {
            const unsigned take = bits < 8 ? bits : 8;
            const auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
            if ((addr[i] & mask) != (bytes[i] & mask)) return false;
            bits -= take;
        }
        return true;
    }
};

// An address or a CIDR range ("10.0.0.0/8", "::1"); an IPv4-mapped one counts as IPv4.
std::optional<Range> parseCidr(std::string_view item) {
    std::string_view addrText = item;
    std::optional<unsigned> prefix;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
        addrText = item.substr(0, slash);
        std::string_view bits = item.substr(slash + 1);
        unsigned v = 0;
        auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), v);
        if (bits.empty() || ec != std::errc{} || end != bits.data() + bits.size()) return std::nullopt;
        prefix = v;
    }
    error_code ec;
    auto addr = asio::ip::make_address(std::string(addrText), ec);
    if (ec) return std::nullopt;
    Range r;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped() && prefix.value_or(128) >= 96) {
        addr = unmapped(addr);
        if (prefix) *prefix -= 96;
    }
    if (addr.is_v4()) {
        auto b = addr.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), r.bytes.begin());
        r.prefix = prefix.value_or(32);
        if (r.prefix > 32) return std::nullopt;
    } else {
        r.v6 = true;
        r.bytes = addr.to_v6().to_bytes();
        r.prefix = prefix.value_or(128);
        if (r.prefix > 128) return std::nullopt;
    }
    return r;
}

std::vector<Range> parseList(std::string_view list, std::string *err) {
    std::vector<Range> out;
    if (trim(list).empty()) return out;  // nobody is trusted
    // The callback returns true for a bad item, which also reports the first bad item's text
    // through err.
    const bool bad = anyListItem(list, [&](std::string_view item) {
        auto r = parseCidr(item);
        if (!r) {
            if (err)
                *err = "invalid trusted proxy \"" + std::string(item) + "\": not an IP address or CIDR range";
            return true;
        }
        out.push_back(*r);
        return false;
    });
    // An empty result here means a bad list, not an empty one. setTrustedProxies tells the two
    // apart by err.
    if (bad) return {};
    return out;
}

// Written only at start-up, before any request is served.
std::vector<Range> &trusted() {
    static std::vector<Range> ranges = parseList("127.0.0.0/8,::1", nullptr);
    return ranges;
}

}  // namespace

std::optional<std::string> setTrustedProxies(std::string_view list) {
    std::string err;
    auto ranges = parseList(list, &err);
    if (!err.empty()) return err;
    // Reached for an empty list as well, which then leaves no forwarder trusted.
    trusted() = std::move(ranges);
    return std::nullopt;
}

bool isTrustedProxy(const asio::ip::address &addr) {
    // A mapped IPv6 peer is matched against the IPv4 ranges, as parseCidr stores mapped ranges.
    const auto a = unmapped(addr);
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        for (const auto &r : trusted())
            if (!r.v6 && r.contains(b.data())) return true;
    } else {
        const auto b = a.to_v6().to_bytes();
        for (const auto &r : trusted())
            if (r.v6 && r.contains(b.data())) return true;
    }
    return false;
}

}  // namespace qvo
