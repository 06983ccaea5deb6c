// Byte layouts that the load client and the fake proxy agree on: the X11 setup (whose
// authorization fields carry the benchmark mode), the client-address request, the
// setup reply and Kelvo units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

enum class Mode { stream, sink, rtt, idle };

inline std::optional<Mode> parseMode(std::string_view s) {
    if (s == "stream") return Mode::stream;
    if (s == "sink") return Mode::sink;
    if (s == "rtt") return Mode::rtt;
    if (s == "idle") return Mode::idle;
    return std::nullopt;
}

inline const char *modeName(Mode m) {
    switch (m) {
        case Mode::stream: return "stream";
        case Mode::sink: return "sink";
        case Mode::rtt: return "rtt";
        case Mode::idle: return "idle";
    }
    return "?";
}

constexpr std::size_t align4(std::size_t x) { return (x + 3) & ~std::size_t{3}; }

// The first byte of a unit the proxy sends after the setup reply; above 1, so a bridge
// that cuts X11 units leaves the X11 phase at once.
constexpr std::uint8_t kelvoType = 0x10;
// Words of the setup reply after its 8-byte header (a realistic few hundred bytes).
constexpr std::uint16_t setupReplyWords = 64;
constexpr std::size_t setupReplyLen = 8 + 4 * setupReplyWords;
constexpr std::size_t rttRequestLen = 32;

inline void putLe16(std::uint8_t *p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void putLe32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline std::uint32_t getLe32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Session parameters as the proxy learns them from the setup block.
struct SetupParams {
    Mode mode = Mode::stream;
    std::uint32_t unit = 65536;  // stream: unit size; rtt: reply unit size
    bool addrRequest = false;    // the bridge inserts a client-address request after the setup
};

// A little-endian X11 connection setup, major version 11. The authorization name is the
// mode's name; the 16 data bytes hold the unit size (LE) and the flags byte.
inline Bytes makeSetup(const SetupParams &p) {
    std::string name = modeName(p.mode);
    Bytes b(12 + align4(name.size()) + 16, 0);
    b[0] = 'l';
    putLe16(&b[2], 11);
    putLe16(&b[6], std::uint16_t(name.size()));
    putLe16(&b[8], 16);
    std::memcpy(&b[12], name.data(), name.size());
    std::uint8_t *data = &b[12 + align4(name.size())];
    putLe32(data, p.unit);
    data[4] = p.addrRequest ? 1 : 0;
    return b;
}

inline std::uint16_t get16(const std::uint8_t *p, bool big) {
    return big ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
}

// Length of the setup block from its 12-byte prefix, or 0 when the prefix is not an
// X11 major-11 setup.
inline std::size_t setupLength(const std::uint8_t *h, bool &big) {
    switch (h[0]) {
        case 'B':
        case 'R': big = true; break;
        case 'l':
        case 'r': big = false; break;
        default: return 0;
    }
    if (get16(h + 2, big) != 11) return 0;
    return 12 + align4(get16(h + 6, big)) + align4(get16(h + 8, big));
}

inline std::optional<SetupParams> parseSetup(const Bytes &b, bool big) {
    std::size_t n = get16(&b[6], big), d = get16(&b[8], big);
    if (d < 5 || b.size() < 12 + align4(n) + align4(d)) return std::nullopt;
    auto mode = parseMode(std::string_view(reinterpret_cast<const char *>(&b[12]), n));
    if (!mode) return std::nullopt;
    const std::uint8_t *data = &b[12 + align4(n)];
    return SetupParams{*mode, getLe32(data), data[4] != 0};
}

inline Bytes makeSetupReply(bool big) {
    Bytes b(setupReplyLen, 0);
    b[0] = 1;  // success
    b[2] = big ? 0 : 11;
    b[3] = big ? 11 : 0;
    b[6] = big ? std::uint8_t(setupReplyWords >> 8) : std::uint8_t(setupReplyWords);
    b[7] = big ? std::uint8_t(setupReplyWords) : std::uint8_t(setupReplyWords >> 8);
    return b;
}

// Appends one Kelvo unit of exactly `size` bytes (at least 2; above 256 the long form
// with its 6-byte header, so at least 6). The payload is a counter pattern.
inline void appendKelvo(Bytes &out, std::size_t size, std::uint8_t seed) {
    std::size_t at = out.size();
    out.resize(at + size);
    std::uint8_t *u = &out[at];
    u[0] = kelvoType;
    std::size_t hdr;
    if (size <= 256) {
        u[1] = std::uint8_t(size - 2);
        hdr = 2;
    } else {
        u[1] = 255;
        putLe32(u + 2, std::uint32_t(size - 6));
        hdr = 6;
    }
    for (std::size_t i = hdr; i < size; ++i) u[i] = std::uint8_t(seed + i);
}

// Incremental checker of a Kelvo unit stream, fed chunk by chunk. Checks each unit's
// type byte and counts whole units; atBoundary() tells whether the bytes fed so far end
// exactly after a unit.
class KelvoStream {
public:
    // Returns false on a unit with the wrong type byte.
    bool feed(const std::uint8_t *p, std::size_t n) {
        while (n > 0) {
            if (left_ > 0) {  // inside a unit's body
                std::size_t k = left_ < n ? left_ : n;
                left_ -= k;
                p += k;
                n -= k;
                if (left_ == 0) ++units_;
                continue;
            }
            // gathering a header of 2 or 6 bytes
            hdr_[have_++] = *p++;
            --n;
            if (have_ == 1 && hdr_[0] != kelvoType) return false;
            if (have_ == 2 && hdr_[1] < 255) {
                left_ = hdr_[1];
                have_ = 0;
            } else if (have_ == 6) {
                left_ = getLe32(hdr_ + 2);
                have_ = 0;
            } else {
                continue;
            }
            if (left_ == 0) ++units_;
        }
        return true;
    }
    bool atBoundary() const { return have_ == 0 && left_ == 0; }
    std::uint64_t units() const { return units_; }

private:
    std::uint8_t hdr_[6] = {};
    std::size_t have_ = 0;
    std::uint64_t left_ = 0;
    std::uint64_t units_ = 0;
};

}  // namespace bench
