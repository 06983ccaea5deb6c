/*
 * Cuts the proxy's byte stream into whole units and finds room to gather one that spans reads.
 * Each parser walks unit headers from the start and returns how many bytes are whole and what the
 * next unit still lacks.
 */
#include "session/framing.h"

#include <cstring>

#include "log.h"

namespace qvo {

bool byteOrderOf(std::uint8_t b, ByteOrder &ord) {
    switch (b) {
        case 'B':
        case 'R': ord = ByteOrder::Big; return true;
        case 'l':
        case 'r': ord = ByteOrder::Little; return true;
        default: return false;
    }
}

std::optional<std::size_t> x11SetupLength(std::span<const std::uint8_t> head, ByteOrder &ord) {
    // Example: lengths 18 and 16 at bytes 6 and 8 give 12 + 20 + 16 = 48 bytes.
    if (head.size() < 12 || !byteOrderOf(head[0], ord) || u16(&head[2], ord) != 11) return std::nullopt;
    return 12 + align4(u16(&head[6], ord)) + align4(u16(&head[8], ord));
}

Cut parseReply(std::span<const std::uint8_t> in, ByteOrder ord) {
    logTrace();
    std::size_t p = 0;
    while (in.size() - p >= 32) {
        const std::uint8_t b = in[p];
        if (b > 1) break;
        std::uint64_t u = 32;
        // Example: length 2 gives 32 + 8 = 40 bytes; 64-bit arithmetic keeps 4 * length from
        // wrapping.
        if (b == 1) u += 4 * std::uint64_t{u32(&in[p + 4], ord)};
        const std::size_t remaining = in.size() - p;
        if (remaining < u) return {p, u - remaining};
        p += static_cast<std::size_t>(u);
    }
    return {p, 0};
}

Cut parseKelvo(std::span<const std::uint8_t> in) {
    logTrace();
    std::size_t p = 0;
    while (in.size() - p >= 2) {
        const std::size_t remaining = in.size() - p;
        const std::uint8_t l = in[p + 1];
        std::uint64_t t = l;
        if (l == 255) {
            // The escape needs the type byte, 255 and four length bytes before the length can be
            // read; those four count into the unit, so l = 3 gives 5 bytes but an escaped 3 gives
            // 9.
            if (remaining < 6) break;
            t = std::uint64_t{le32(&in[p + 2])} + 4;
        }
        const std::uint64_t u = t + 2;
        if (remaining < u) return {p, u - remaining};
        p += static_cast<std::size_t>(u);
    }
    return {p, 0};
}

std::span<std::uint8_t> makeSpace(std::span<std::uint8_t> buf, std::size_t at, std::size_t have,
                                  std::size_t length, std::vector<std::uint8_t> &spill) {
    if (buf.size() - at >= length) return buf.subspan(at, length);
    if (buf.size() >= length) {
        std::memmove(buf.data(), buf.data() + at, have);
        return buf.first(length);
    }
    if (spill.size() < length) spill.resize(length);
    std::memcpy(spill.data(), buf.data() + at, have);
    return {spill.data(), length};
}

}  // namespace qvo
