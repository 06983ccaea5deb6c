// Cutting the proxy's byte stream into whole protocol units, and the byte-order helpers
// of an X11 session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qvo {

// The session's X11 byte order, from the first byte of the connection setup.
enum class ByteOrder { Big, Little };

// 'B'/'R' big-endian, 'l'/'r' little-endian; anything else is not an X11 byte-order byte.
bool byteOrderOf(std::uint8_t b, ByteOrder &ord);

inline std::uint16_t u16(const std::uint8_t *p, ByteOrder ord) {
    return ord == ByteOrder::Big ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
                                 : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

inline std::uint32_t u32(const std::uint8_t *p, ByteOrder ord) {
    const std::uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    return ord == ByteOrder::Big ? (b0 << 24 | b1 << 16 | b2 << 8 | b3)
                                 : (b3 << 24 | b2 << 16 | b1 << 8 | b0);
}

inline void putU16(std::uint8_t *p, std::uint16_t v, ByteOrder ord) {
    const auto hi = static_cast<std::uint8_t>(v >> 8), lo = static_cast<std::uint8_t>(v);
    p[0] = ord == ByteOrder::Big ? hi : lo;
    p[1] = ord == ByteOrder::Big ? lo : hi;
}

// Kelvo's escaped length is little-endian whatever the session's order.
inline std::uint32_t le32(const std::uint8_t *p) { return u32(p, ByteOrder::Little); }

inline std::size_t align4(std::size_t x) { return (x + 3) & ~std::size_t{3}; }

// The length of the X11 connection setup block that head (at least 12 bytes) begins, and
// the session's byte order; nullopt for a bad byte-order byte or a major version other than 11.
std::optional<std::size_t> x11SetupLength(std::span<const std::uint8_t> head, ByteOrder &ord);

// The largest unit (X11 reply or Kelvo unit) a session accepts. Lengths come from the
// proxy's stream and reach 16 GiB; a corrupt one must not make us allocate that much.
inline constexpr std::uint64_t maxUnitLength = 64u << 20;

// A cut of a byte run: the first `send` bytes are whole units; when need > 0 the bytes
// behind them start one unit that still lacks exactly `need` bytes.
struct Cut {
    std::size_t send = 0;
    std::uint64_t need = 0;
    friend bool operator==(const Cut &, const Cut &) = default;
};

// X11 errors (32 bytes) and replies (32 + 4 * length); stops at a first byte above 1.
Cut parseReply(std::span<const std::uint8_t> in, ByteOrder ord);

// Kelvo units: type, length l, l bytes; l = 255 escapes to a 32-bit length.
Cut parseKelvo(std::span<const std::uint8_t> in);

// Room for one unit of `length` bytes whose first `have` bytes lie at buf[at..at+have):
// in place when buf has room behind at, moved to buf's start when buf is long enough,
// else at the start of spill (grown to at least length). Returns the unit's whole span.
std::span<std::uint8_t> makeSpace(std::span<std::uint8_t> buf, std::size_t at, std::size_t have,
                                  std::size_t length, std::vector<std::uint8_t> &spill);

}  // namespace qvo
