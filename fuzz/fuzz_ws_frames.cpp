// The browser's frames read as the bridge reads them: the same stream cut into reads of
// arbitrary sizes must give the same payload, pings and hand-back point as in one read, and
// the bytes handed back must bring a fresh reader to the same place.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "session/ws_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Outcome {
    Bytes payload;
    std::vector<Bytes> pings;
    std::size_t handover = SIZE_MAX;
    Bytes rest;  // not parsed: from the frame handed back, or an unfinished start
};

// Reads of sizes a seed picks (0 for the whole stream at once).
Outcome drive(std::span<const std::uint8_t> stream, std::uint32_t seed, qvo::FrameReader &reader) {
    Outcome o;
    Bytes buf;
    std::size_t fed = 0, bufAt = 0;
    std::vector<std::span<const std::uint8_t>> pieces;
    while (fed < stream.size()) {
        std::size_t n = stream.size() - fed;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            n = std::min(n, std::size_t{1} + (seed >> 16) % 61);
        }
        buf.insert(buf.end(), stream.begin() + fed, stream.begin() + fed + n);
        fed += n;
        std::size_t pos = 0;
        for (;;) {
            const auto step = reader.parse({buf.data() + pos, buf.size() - pos}, pieces);
            check(step.used <= buf.size() - pos);
            pos += step.used;
            for (const auto &p : pieces) o.payload.insert(o.payload.end(), p.begin(), p.end());
            pieces.clear();
            if (step.stop == qvo::FrameReader::Stop::More) break;
            if (step.stop == qvo::FrameReader::Stop::Handover) {
                o.handover = bufAt + pos;
                o.rest.assign(buf.begin() + static_cast<std::ptrdiff_t>(pos), buf.end());
                o.rest.insert(o.rest.end(), stream.begin() + fed, stream.end());
                return o;
            }
            check(step.ping.size() <= 125);
            o.pings.emplace_back(step.ping.begin(), step.ping.end());
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
        bufAt += pos;
    }
    o.rest = buf;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint64_t max = 1 + std::uint64_t{data[0]} * 4;
    const std::span<const std::uint8_t> stream(data + 2, size - 2);

    qvo::FrameReader whole(max);
    const Outcome w = drive(stream, 0, whole);
    qvo::FrameReader cut(max);
    const Outcome c = drive(stream, std::uint32_t{data[1]} + 1, cut);
    check(c.payload == w.payload && c.pings == w.pings && c.handover == w.handover);
    if (w.handover == SIZE_MAX) check(c.rest == w.rest);
    check(w.payload.size() <= stream.size());

    const Bytes back = whole.handback(w.rest);
    qvo::FrameReader fresh(max);
    const Outcome f = drive(back, 0, fresh);
    check(f.payload == Bytes(whole.handbackDelivered(), 0));
    check(f.pings.empty());
    if (w.handover != SIZE_MAX) check(f.handover == back.size() - w.rest.size());
    check(fresh.inMessage() == whole.inMessage());
    return 0;
}
