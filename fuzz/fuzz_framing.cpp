// The proxy's stream cut into whole units: parseReply, parseKelvo and makeSpace driven as
// the proxy-to-browser task drives them, over a small buffer and reads of arbitrary sizes.
// The messages must re-join to the stream, each must hold whole units of one phase only,
// and what is left unsent when the stream ends must hold no whole unit.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "session/framing.h"

namespace {

using qvo::ByteOrder;
using qvo::Cut;

void check(bool ok) {
    if (!ok) std::abort();
}

// The proxy: the input's bytes, handed out in reads whose sizes a seed picks.
struct Stream {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
    std::uint32_t seed;

    std::size_t readSome(std::span<std::uint8_t> dst) {
        seed = seed * 1103515245u + 12345u;
        std::size_t n = std::min({dst.size(), bytes.size() - pos, std::size_t{1} + (seed >> 16) % 97});
        std::memcpy(dst.data(), bytes.data() + pos, n);
        pos += n;
        return n;
    }
    bool readExactly(std::span<std::uint8_t> dst) {
        while (!dst.empty()) {
            std::size_t n = readSome(dst);
            if (n == 0) return false;
            dst = dst.subspan(n);
        }
        return true;
    }
};

enum class Kind { Setup, X11, Kelvo };
struct Sent {
    Kind kind;
    std::vector<std::uint8_t> bytes;
};

struct Run {
    Stream in;
    std::span<std::uint8_t> buf;
    std::vector<std::uint8_t> spill;
    std::vector<Sent> out;

    void send(Kind k, std::span<const std::uint8_t> b) { out.push_back({k, {b.begin(), b.end()}}); }

    // Completes the unit whose `have` bytes lie at buf[at..); false when the stream ends first.
    bool complete(Kind k, std::size_t at, std::size_t have, std::uint64_t need) {
        if (need > qvo::maxUnitLength - have) return false;
        if (need > in.bytes.size() - in.pos) {  // the stream ends inside the unit
            in.pos = in.bytes.size();
            return false;
        }
        auto unit = qvo::makeSpace(buf, at, have, static_cast<std::size_t>(have + need), spill);
        check(unit.size() == have + need);
        if (!in.readExactly(unit.subspan(have))) return false;
        send(k, unit);
        return true;
    }

    void proxyToBrowser(ByteOrder ord) {
        if (!in.readExactly(buf.first(8))) return;
        if (!complete(Kind::Setup, 0, 8, 4 * std::uint64_t{qvo::u16(&buf[6], ord)})) return;
        std::size_t held = 0;
        for (;;) {
            std::size_t n = in.readSome(buf.subspan(held));
            if (n == 0) return;
            const std::size_t total = held + n;
            const Cut cut = qvo::parseReply(buf.first(total), ord);
            check(cut.send <= total);
            if (cut.send > 0) send(Kind::X11, buf.first(cut.send));
            const std::size_t rest = total - cut.send;
            if (cut.need > 0) {
                if (!complete(Kind::X11, cut.send, rest, cut.need)) return;
                held = 0;
            } else {
                std::memmove(buf.data(), buf.data() + cut.send, rest);
                held = rest;
            }
            if (held > 0 && buf[0] > 1) break;
        }
        for (;;) {
            const Cut cut = qvo::parseKelvo(buf.first(held));
            check(cut.send <= held);
            if (cut.send > 0) send(Kind::Kelvo, buf.first(cut.send));
            const std::size_t rest = held - cut.send;
            if (cut.need > 0) {
                if (!complete(Kind::Kelvo, cut.send, rest, cut.need)) return;
                held = 0;
            } else {
                std::memmove(buf.data(), buf.data() + cut.send, rest);
                held = rest;
            }
            std::size_t n = in.readSome(buf.subspan(held));
            if (n == 0) return;
            held += n;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 3) return 0;
    const ByteOrder ord = data[0] & 1 ? ByteOrder::Little : ByteOrder::Big;
    // Far smaller than the session's buffer, so that units outgrow it; 32 bytes is the
    // least in which an X11 unit can be told.
    std::vector<std::uint8_t> storage(32 + (data[0] >> 1));
    Run run{{{data + 3, size - 3}, 0, std::uint32_t{data[1]} << 8 | data[2]}, storage, {}, {}};
    run.proxyToBrowser(ord);

    const std::span<const std::uint8_t> stream = run.in.bytes;
    std::size_t joined = 0;
    Kind phase = Kind::Setup;
    for (std::size_t i = 0; i < run.out.size(); ++i) {
        const auto &m = run.out[i];
        check(!m.bytes.empty() && joined + m.bytes.size() <= stream.size());
        check(std::memcmp(m.bytes.data(), stream.data() + joined, m.bytes.size()) == 0);
        joined += m.bytes.size();
        check((i == 0) == (m.kind == Kind::Setup));
        check(m.kind >= phase);  // never back to an earlier phase
        phase = m.kind;
        if (m.kind == Kind::Setup) check(m.bytes.size() == 8 + 4 * std::size_t{qvo::u16(&m.bytes[6], ord)});
        if (m.kind == Kind::X11)
            check(m.bytes[0] <= 1 && qvo::parseReply(m.bytes, ord) == Cut{m.bytes.size(), 0});
        if (m.kind == Kind::Kelvo) check(qvo::parseKelvo(m.bytes) == Cut{m.bytes.size(), 0});
    }
    // What was not sent when the stream ended is no whole unit of the phase reached.
    const std::span<const std::uint8_t> left = stream.subspan(joined);
    if (phase == Kind::X11 && !left.empty() && left[0] <= 1) check(qvo::parseReply(left, ord).send == 0);
    if (phase == Kind::Kelvo) check(qvo::parseKelvo(left).send == 0);
    return 0;
}
