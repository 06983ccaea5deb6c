// A prompt reply from the Proxy Manager (12-byte header, then its data) into the reply buffers
// the authenticator uses: the answer stays inside the buffer and is always terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "dialogue.h"
#include "pmsg.h"

namespace {

// The form the authenticator's cookies have.
constexpr char kCookie[] = "1A2B65F3C0DE04D2";

void take(const std::uint8_t *data, std::size_t size, std::size_t room) {
    const std::span<const std::uint8_t, node::kPmsgHdrSize> raw(data, node::kPmsgHdrSize);
    const node::pmsg_hdr h = node::pmsg_hdr_decode(raw);
    if (qvoauth::checkPromptReplyHeader(h, room) != nullptr) return;
    const std::size_t n = h.len - node::kPmsgHdrSize;
    // A reply whose data is not all there is refused before it is looked at.
    if (size - node::kPmsgHdrSize < n) return;

    // Exactly the buffer's size on the heap, so that AddressSanitizer sees any access past it.
    const std::unique_ptr<char[]> buf(new char[room]);
    std::memset(buf.get(), 0, room);
    std::memcpy(buf.get(), data + node::kPmsgHdrSize, n);
    if (!qvoauth::takePromptReplyText(buf.get(), n, room, kCookie)) return;
    const std::size_t len = ::strnlen(buf.get(), room);
    if (len >= room) std::abort();
    for (std::size_t i = len; i < room; ++i)
        if (buf[i] != '\0') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < node::kPmsgHdrSize) return 0;
    take(data, size, 512);   // the PAM conversation's buffer
    take(data, size, 1024);  // the shadow-file method's buffers
    return 0;
}
