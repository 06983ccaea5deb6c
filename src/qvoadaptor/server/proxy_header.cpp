#include "server/proxy_header.h"

#include <algorithm>
#include <array>
#include <optional>

namespace qvo {
namespace {

using State = ProxyParse::State;

constexpr std::string_view v1Sig = "PROXY ";
constexpr std::array<std::uint8_t, 12> v2Sig{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                             0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t v2Head = 16;
// "PROXY UNKNOWN\r\n": no header of either version is shorter.
constexpr std::size_t shortest = 15;

constexpr std::string_view noHeader = "no PROXY header";
constexpr std::string_view v1TooLong = "v1 line too long";
constexpr std::string_view v1BadProto = "v1 bad protocol";
constexpr std::string_view v1MissingField = "v1 missing field";
constexpr std::string_view v1Trailing = "v1 trailing data";
constexpr std::string_view v1BadLineEnd = "v1 bad line end";

ProxyParse more(std::size_t size) { return {State::More, size, {}, {}}; }
ProxyParse bad(std::string_view reason) { return {State::Bad, 0, {}, reason}; }
ProxyParse done(std::size_t size, const ProxyHeader &h) { return {State::Done, size, h, {}}; }

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Decimal without sign or leading zeros.
std::optional<unsigned> decimal(std::string_view t, unsigned max) {
    if (t.empty() || t.size() > 5 || (t.size() > 1 && t[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : t) {
        if (!digit(c)) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

std::optional<asio::ip::address> addressV4(std::string_view t) {
    asio::ip::address_v4::bytes_type b{};
    for (std::size_t i = 0; i < b.size(); ++i) {
        const auto dot = t.find('.');
        if ((dot == std::string_view::npos) != (i == b.size() - 1)) return std::nullopt;
        const auto part = decimal(t.substr(0, dot), 255);
        if (!part) return std::nullopt;
        b[i] = static_cast<std::uint8_t>(*part);
        t.remove_prefix(dot == std::string_view::npos ? t.size() : dot + 1);
    }
    return asio::ip::address_v4(b);
}

// Callers pass only hexadecimal digits, colons and dots: no zone ("%eth0").
std::optional<asio::ip::address> addressV6(std::string_view t) {
    std::array<char, 46> text{};  // INET6_ADDRSTRLEN
    if (t.size() >= text.size()) return std::nullopt;
    std::copy(t.begin(), t.end(), text.begin());
    error_code ec;
    const auto a = asio::ip::make_address_v6(text.data(), ec);
    if (ec) return std::nullopt;
    return a;
}

// A version 1 field after the protocol: its characters, shortest and longest text.
struct Field {
    enum Kind { Addr4, Addr6, Port } kind;
    std::size_t min, max;
    std::string_view reason;

    bool allows(char c) const {
        switch (kind) {
            case Addr4: return digit(c) || c == '.';
            case Addr6: return hexDigit(c) || c == ':' || c == '.';
            case Port: return digit(c);
        }
        return false;
    }
};

struct Proto {
    std::string_view name;
    ProxyFamily family;
    std::array<Field, 4> fields;  // none for UNKNOWN, which ignores the rest of its line

    // The shortest line: the name, then each field at its shortest after one blank, CRLF.
    std::size_t shortestLine() const {
        if (family == ProxyFamily::Unspec) return shortest;
        std::size_t n = v1Sig.size() + name.size() + 2;
        for (const auto &f : fields) n += 1 + f.min;
        return n;
    }
};

// Both addresses, then both ports.
constexpr std::array<Field, 4> tcpFields(Field::Kind addr, std::size_t min, std::size_t max) {
    return {{{addr, min, max, "v1 bad source address"},
             {addr, min, max, "v1 bad destination address"},
             {Field::Port, 1, 5, "v1 bad source port"},
             {Field::Port, 1, 5, "v1 bad destination port"}}};
}
constexpr std::array<Proto, 3> protos{{
    {"TCP4", ProxyFamily::Tcp4, tcpFields(Field::Addr4, 7, 15)},
    {"TCP6", ProxyFamily::Tcp6, tcpFields(Field::Addr6, 2, 45)},
    {"UNKNOWN", ProxyFamily::Unspec, {}},
}};

// The version 1 line as far as it has come, at most proxyV1Max bytes of it.
struct V1Line {
    std::string_view text;

    // Out of bytes where the header needs at least `least` in all.
    ProxyParse outOfBytes(std::size_t least) const {
        return text.size() == proxyV1Max ? bad(v1TooLong) : more(std::min(least, proxyV1Max));
    }
    // The line's end at the CR at cr: nothing when the LF follows.
    std::optional<ProxyParse> endAt(std::size_t cr) const {
        if (cr + 1 == text.size()) return outOfBytes(cr + 2);
        if (text[cr + 1] != '\n') return bad(v1BadLineEnd);
        return std::nullopt;
    }
};

// The protocol's name after the signature, no longer than the longest ("UNKNOWN"): its
// entry, with end just after the name; or the answer, when the name has not come whole or is
// none of them.
std::optional<ProxyParse> v1Proto(const V1Line &line, const Proto *&proto, std::size_t &end) {
    const std::string_view t = line.text;
    const std::size_t pos = v1Sig.size();
    end = pos;
    while (end < t.size() && end - pos < protos[2].name.size() &&
           ((t[end] >= 'A' && t[end] <= 'Z') || digit(t[end])))
        ++end;
    const auto name = t.substr(pos, end - pos);
    if (end == t.size()) {
        std::size_t least = SIZE_MAX;
        for (const auto &p : protos)
            if (p.name.starts_with(name)) least = std::min(least, p.shortestLine());
        return least == SIZE_MAX ? bad(v1BadProto) : line.outOfBytes(least);
    }
    const auto found =
        std::find_if(protos.begin(), protos.end(), [&](const Proto &p) { return p.name == name; });
    if (found == protos.end() || (t[end] != ' ' && t[end] != '\r')) return bad(v1BadProto);
    proto = &*found;
    return std::nullopt;
}

// UNKNOWN's line, from the end of its name: whatever comes before CRLF is ignored.
ProxyParse v1Unknown(const V1Line &line, std::size_t end, const ProxyHeader &h) {
    const auto cr = line.text.find_first_of("\r\n", end);
    if (cr == std::string_view::npos) return line.outOfBytes(line.text.size() + 2);
    if (line.text[cr] == '\n') return bad(v1BadLineEnd);
    if (auto r = line.endAt(cr)) return *r;
    return done(cr + 2, h);
}

bool validField(const Field &f, std::string_view t) {
    switch (f.kind) {
        case Field::Port: return decimal(t, 65535).has_value();
        case Field::Addr4: return addressV4(t).has_value();
        case Field::Addr6: return addressV6(t).has_value();
    }
    return false;
}

// The fields of a TCP line, from the blank after the protocol's name at end: their texts,
// with end at the CR after the last; or the answer, when the line is short or wrong.
std::optional<ProxyParse> v1Fields(const V1Line &line, const Proto &proto, std::size_t &end,
                                   std::array<std::string_view, 4> &text) {
    const std::string_view t = line.text;
    const auto &fields = proto.fields;
    std::size_t pos = end + 1;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field &f = fields[i];
        end = pos;
        while (end < t.size() && end - pos <= f.max && f.allows(t[end])) ++end;
        const std::size_t have = end - pos;
        if (have > f.max) return bad(f.reason);
        if (end == t.size()) {
            std::size_t least = end + (have < f.min ? f.min - have : 0) + 2;  // its separator; LF
            for (std::size_t j = i + 1; j < fields.size(); ++j) least += fields[j].min + 1;
            return line.outOfBytes(least);
        }
        text[i] = t.substr(pos, have);
        const char sep = t[end];
        if (sep != ' ' && sep != '\r') return bad(sep == '\n' ? v1BadLineEnd : f.reason);
        if (!validField(f, text[i])) return bad(f.reason);
        const bool last = i + 1 == fields.size();
        if (sep == '\r' && !last) return bad(v1MissingField);
        if (sep == ' ' && last) return bad(v1Trailing);
        pos = end + 1;
    }
    return std::nullopt;
}

// Version 1, from a start that matches "PROXY " as far as it goes. The line is scanned from
// its start, so a prefix of the bytes never gives another answer than all of them but More.
ProxyParse parseV1(std::span<const std::uint8_t> in) {
    if (in.size() < v1Sig.size()) return more(shortest);
    const V1Line line{{reinterpret_cast<const char *>(in.data()), std::min(in.size(), proxyV1Max)}};
    const Proto *proto = nullptr;
    std::size_t end = 0;
    if (auto r = v1Proto(line, proto, end)) return *r;

    ProxyHeader h;
    h.version = 1;
    h.family = proto->family;
    if (h.family == ProxyFamily::Unspec) return v1Unknown(line, end, h);
    if (line.text[end] == '\r') return bad(v1MissingField);
    std::array<std::string_view, 4> text;
    if (auto r = v1Fields(line, *proto, end, text)) return *r;
    if (auto r = line.endAt(end)) return *r;

    const auto addr = h.family == ProxyFamily::Tcp4 ? addressV4 : addressV6;
    const auto port = [](std::string_view t) { return static_cast<unsigned short>(*decimal(t, 65535)); };
    h.source = {*addr(text[0]), port(text[2])};
    h.destination = {*addr(text[1]), port(text[3])};
    return done(end + 2, h);
}

std::size_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::size_t{b[at]} << 8 | b[at + 1];
}

template <std::size_t N>
std::array<std::uint8_t, N> bytesAt(std::span<const std::uint8_t> b, std::size_t at) {
    std::array<std::uint8_t, N> out;
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
    return out;
}

// Version 2, from a start that matches its signature as far as it goes.
ProxyParse parseV2(std::span<const std::uint8_t> in) {
    if (in.size() < v2Head) return more(v2Head);
    const unsigned version = in[12] >> 4, command = in[12] & 0x0F;
    const unsigned family = in[13] >> 4, transport = in[13] & 0x0F;
    const std::size_t len = be16(in, 14);
    if (version != 2) return bad("v2 bad version");
    if (command > 1) return bad("v2 bad command");
    // Known pairs only: UNSPEC/UNSPEC, or INET, INET6, UNIX over STREAM or DGRAM.
    if (family > 3 || transport > 2 || (family == 0) != (transport == 0)) return bad("v2 bad address family");
    if (len > proxyV2BodyMax) return bad("v2 header too long");
    const std::size_t size = v2Head + len;

    ProxyHeader h;
    h.version = 2;
    if (command == 0) {
        h.command = ProxyCommand::Local;
        return in.size() < size ? more(size) : done(size, h);
    }
    if (transport == 2) return bad("v2 datagram transport");
    static constexpr std::array<std::size_t, 4> addrLen{0, 12, 36, 216};
    static constexpr std::array<ProxyFamily, 4> families{ProxyFamily::Unspec, ProxyFamily::Tcp4,
                                                         ProxyFamily::Tcp6, ProxyFamily::Unix};
    if (len < addrLen[family]) return bad("v2 address block too short");
    if (in.size() < size) return more(size);
    h.family = families[family];
    if (h.keepPeer()) return done(size, h);

    if (h.family == ProxyFamily::Tcp4) {
        h.source = {asio::ip::address_v4(bytesAt<4>(in, 16)), static_cast<unsigned short>(be16(in, 24))};
        h.destination = {asio::ip::address_v4(bytesAt<4>(in, 20)), static_cast<unsigned short>(be16(in, 26))};
    } else {
        h.source = {asio::ip::address_v6(bytesAt<16>(in, 16)), static_cast<unsigned short>(be16(in, 48))};
        h.destination = {asio::ip::address_v6(bytesAt<16>(in, 32)),
                         static_cast<unsigned short>(be16(in, 50))};
    }
    // The TLVs must fill the rest exactly.
    for (std::size_t p = v2Head + addrLen[family]; p < size;) {
        if (size - p < 3 || size - p - 3 < be16(in, p + 1)) return bad("v2 TLV overruns header");
        p += 3 + be16(in, p + 1);
    }
    return done(size, h);
}

}  // namespace

ProxyParse parseProxyHeader(std::span<const std::uint8_t> in) {
    if (in.empty()) return more(shortest);
    const auto startsAs = [&](auto sig) {
        const std::size_t n = std::min(in.size(), sig.size());
        return std::equal(sig.begin(), sig.begin() + static_cast<std::ptrdiff_t>(n), in.begin());
    };
    if (startsAs(v1Sig)) return parseV1(in);
    if (startsAs(v2Sig)) return parseV2(in);
    return bad(noHeader);
}

}  // namespace qvo
