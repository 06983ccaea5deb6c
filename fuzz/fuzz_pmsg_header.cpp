// The Proxy Manager message header: both views decode any 12 bytes and encode them back unchanged.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "pmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < node::kPmsgHdrSize) return 0;
    const std::span<const std::uint8_t, node::kPmsgHdrSize> in(data, node::kPmsgHdrSize);
    std::array<std::uint8_t, node::kPmsgHdrSize> out{};

    node::pmsg_hdr_encode(node::pmsg_hdr_decode(in), out);
    if (std::memcmp(out.data(), data, out.size()) != 0) std::abort();

    out.fill(0);
    node::PMsgHdr::decode(in).encode(out);
    if (std::memcmp(out.data(), data, out.size()) != 0) std::abort();
    return 0;
}
