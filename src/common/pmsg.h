// The 12-byte header that begins every message exchanged with the Proxy Manager.
//
//   offset 0  magic  2 bytes: 'T' then 'Q' (request), 'P' (reply) or 'E' (event)
//   offset 2  opcode 1 byte
//   offset 3  val    1 byte, 0 when sent, ignored when received
//   offset 4  reqid  4 bytes
//   offset 8  len    unsigned big-endian total length, header included
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace node {

inline constexpr std::size_t kPmsgHdrSize = 12;

inline constexpr char kPmsgMagic0 = 'T';
inline constexpr char kPmsgRequest = 'Q';
inline constexpr char kPmsgReply = 'P';
inline constexpr char kPmsgEvent = 'E';

// Opcodes.
inline constexpr std::uint8_t voredSuccess = 0;
inline constexpr std::uint8_t voredRequestProxySocket = 18;
inline constexpr std::uint8_t voredRequestStartSSL = 27;
inline constexpr std::uint8_t PEvtInternalHeartbeat = 241;
inline constexpr std::uint8_t PM_AUTH_SUCCESS = 0;
inline constexpr std::uint8_t PM_AUTH_FAILED = 14;
inline constexpr std::uint8_t PM_AUTH_PROMPT = 17;
inline constexpr std::uint8_t PM_AUTH_PROMPT_REPLY = 21;

// The authenticator's view: the request id is four opaque bytes echoed as received.
struct pmsg_hdr {
    char magic[2];
    std::uint8_t opcode;
    std::uint8_t val;
    std::uint8_t reqid[4];
    std::uint32_t len;  // host order
};

void pmsg_hdr_encode(const pmsg_hdr &h, std::span<std::uint8_t, kPmsgHdrSize> out);
pmsg_hdr pmsg_hdr_decode(std::span<const std::uint8_t, kPmsgHdrSize> in);

// The adaptor's view: the request id is a big-endian number.
struct PMsgHdr {
    char magic[2];
    std::uint8_t opcode;
    std::uint8_t val;
    std::uint32_t reqid;  // host order
    std::uint32_t len;    // host order

    void encode(std::span<std::uint8_t, kPmsgHdrSize> out) const;
    static PMsgHdr decode(std::span<const std::uint8_t, kPmsgHdrSize> in);
};

inline void put_be32(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t get_be32(const std::uint8_t *p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace node
