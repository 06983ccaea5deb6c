#include "pmsg.h"

#include <cstring>

namespace node {

void pmsg_hdr_encode(const pmsg_hdr &h, std::span<std::uint8_t, kPmsgHdrSize> out) {
    out[0] = static_cast<std::uint8_t>(h.magic[0]);
    out[1] = static_cast<std::uint8_t>(h.magic[1]);
    out[2] = h.opcode;
    out[3] = h.val;
    std::memcpy(&out[4], h.reqid, 4);
    put_be32(&out[8], h.len);
}

pmsg_hdr pmsg_hdr_decode(std::span<const std::uint8_t, kPmsgHdrSize> in) {
    pmsg_hdr h{};
    h.magic[0] = static_cast<char>(in[0]);
    h.magic[1] = static_cast<char>(in[1]);
    h.opcode = in[2];
    h.val = in[3];
    std::memcpy(h.reqid, &in[4], 4);
    h.len = get_be32(&in[8]);
    return h;
}

void PMsgHdr::encode(std::span<std::uint8_t, kPmsgHdrSize> out) const {
    out[0] = static_cast<std::uint8_t>(magic[0]);
    out[1] = static_cast<std::uint8_t>(magic[1]);
    out[2] = opcode;
    out[3] = val;
    put_be32(&out[4], reqid);
    put_be32(&out[8], len);
}

PMsgHdr PMsgHdr::decode(std::span<const std::uint8_t, kPmsgHdrSize> in) {
    PMsgHdr h{};
    h.magic[0] = static_cast<char>(in[0]);
    h.magic[1] = static_cast<char>(in[1]);
    h.opcode = in[2];
    h.val = in[3];
    h.reqid = get_be32(&in[4]);
    h.len = get_be32(&in[8]);
    return h;
}

}  // namespace node
