// The browser's first messages on a session: the proxy-socket request (validated, and
// answered in stand-alone mode) and the X11 connection setup gathered from the messages
// after it. Each message is one length byte, then that many bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "session/framing.h"
#include "session/pm_handshake.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<std::vector<std::uint8_t>> msgs;
    for (std::size_t i = 0; i < size;) {
        const std::size_t n = std::min<std::size_t>(data[i], size - i - 1);
        msgs.emplace_back(data + i + 1, data + i + 1 + n);
        i += 1 + n;
    }
    if (msgs.empty()) return 0;

    const auto &req = msgs[0];
    const bool valid = qvo::voredValidateRequest(req);
    const bool expect = req.size() >= 12 && req[0] == 'T' && req[1] == 'Q' && req[2] == 0x12 &&
                        (std::uint32_t{req[8]} << 24 | std::uint32_t{req[9]} << 16 |
                         std::uint32_t{req[10]} << 8 | req[11]) == req.size();
    check(valid == expect);
    if (!valid) return 0;
    const auto reply = qvo::voredFakeProxySocketReply(req);
    const std::uint8_t fixed[] = {'T', 'P', 0, 0};
    check(reply.size() == 13 && std::memcmp(reply.data(), fixed, 4) == 0 &&
          std::memcmp(&reply[4], &req[4], 4) == 0 && reply[11] == 13 && reply[12] == 0);

    // The setup, gathered until 12 bytes are there, as the session does.
    std::vector<std::uint8_t> head;
    std::size_t next = 1;
    for (; head.size() < 12 && next < msgs.size(); ++next)
        head.insert(head.end(), msgs[next].begin(), msgs[next].end());
    qvo::ByteOrder ord{};
    const auto length = qvo::x11SetupLength(head, ord);
    if (head.size() < 12) {
        check(!length);
        return 0;
    }
    const bool big = head[0] == 'B' || head[0] == 'R', little = head[0] == 'l' || head[0] == 'r';
    const unsigned major = big ? head[2] << 8 | head[3] : head[3] << 8 | head[2];
    check(length.has_value() == ((big || little) && major == 11));
    if (!length) return 0;
    check(ord == (big ? qvo::ByteOrder::Big : qvo::ByteOrder::Little));
    check(*length % 4 == 0 && *length >= 12 && *length <= 12 + 2 * 65536);
    return 0;
}
