#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "byte_strings.h"
#include "session/ws_frames.h"

namespace qvo {
namespace {

using bytetest::Bytes;
using bytetest::cat;
constexpr std::uint64_t kMax = 32768;

// A frame as a browser sends it: masked with a key that differs per byte position.
Bytes frame(std::uint8_t first, const Bytes &payload, bool masked = true) {
    const std::array<std::uint8_t, 4> key{0x37, 0xfa, 0x21, 0x3d};
    const Bytes h = frameHeader(first & 0x80, first & 0x0f, payload.size(), key);
    Bytes f(h.begin(), masked ? h.end() : h.end() - 4);
    f[0] = first;
    if (!masked) f[1] &= 0x7f;
    for (std::size_t i = 0; i < payload.size(); ++i)
        f.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
    return f;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// What the bridge makes of a stream given in reads of `chunk` bytes: the payload for the
// proxy, the pings, and where (in the stream) a frame was handed back, if one was.
struct Outcome {
    Bytes payload;
    std::vector<Bytes> pings;
    std::size_t handover = SIZE_MAX;
    bool operator==(const Outcome &) const = default;
};

Outcome drive(const Bytes &stream, std::size_t chunk, FrameReader &reader) {
    Outcome o;
    Bytes buf;
    std::size_t fed = 0;    // stream bytes moved into buf
    std::size_t bufAt = 0;  // stream offset of buf[0]
    std::vector<std::span<const std::uint8_t>> pieces;
    while (fed < stream.size()) {
        const std::size_t n = std::min(chunk, stream.size() - fed);
        buf.insert(buf.end(), stream.begin() + fed, stream.begin() + fed + n);
        fed += n;
        std::size_t pos = 0;
        for (;;) {
            const auto step = reader.parse({buf.data() + pos, buf.size() - pos}, pieces);
            pos += step.used;
            for (const auto &p : pieces) o.payload.insert(o.payload.end(), p.begin(), p.end());
            pieces.clear();
            if (step.stop == FrameReader::Stop::More) break;
            if (step.stop == FrameReader::Stop::Handover) {
                o.handover = bufAt + pos;
                return o;
            }
            o.pings.emplace_back(step.ping.begin(), step.ping.end());
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
        bufAt += pos;
    }
    return o;
}

TEST(WsUnmask, MatchesTheBytewiseXorAtEveryPhaseLengthAndAlignment) {
    const std::array<std::uint8_t, 4> key{0x01, 0x80, 0xfe, 0x5a};
    for (std::size_t phase = 0; phase < 4; ++phase)
        for (std::size_t align = 0; align < 8; ++align)
            for (std::size_t len : {0, 1, 3, 7, 8, 9, 31, 32, 33, 65, 200}) {
                Bytes data = pattern(align + len, static_cast<std::uint8_t>(len));
                Bytes want = data;
                for (std::size_t i = 0; i < len; ++i) want[align + i] ^= key[(phase + i) % 4];
                unmaskInPlace({data.data() + align, len}, key, phase);
                ASSERT_EQ(data, want) << "phase " << phase << " align " << align << " len " << len;
            }
}

struct Case {
    const char *name;
    Bytes stream;
    Bytes payload;         // reaching the proxy
    std::size_t handover;  // stream offset of the frame handed back, or SIZE_MAX
    std::vector<Bytes> pings{};
};

std::vector<Case> cases() {
    const Bytes a = pattern(5, 1), b = pattern(300, 2), c = pattern(70, 3), big = pattern(kMax, 4);
    const Bytes msgA = frame(0x82, a), fragB = frame(0x02, b), lastC = frame(0x80, c);
    const Bytes ping = frame(0x89, pattern(4, 9)), pong = frame(0x8A, pattern(3, 8));
    Bytes nonCanonical16 = {0x82, 0xFE, 0x00, 0x05, 1, 2, 3, 4, 0, 0, 0, 0, 0};
    Bytes nonCanonical64 = {0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 1, 2, 3, 4};
    const std::size_t ab = msgA.size() + fragB.size();
    return {
        {"one message", msgA, a, SIZE_MAX},
        {"a 16-bit length, then a message", cat({frame(0x82, b), msgA}), cat({b, a}), SIZE_MAX},
        {"the largest message", frame(0x82, big), big, SIZE_MAX},
        {"fragments with a ping and a pong between",
         cat({fragB, ping, frame(0x00, a), pong, lastC, msgA}),
         cat({b, a, c, a}),
         SIZE_MAX,
         {pattern(4, 9)}},
        {"empty frames", cat({frame(0x02, {}), frame(0x80, {}), frame(0x82, {}), msgA}), a, SIZE_MAX},
        {"fragments up to the limit exactly", cat({frame(0x02, pattern(kMax - 70, 5)), lastC}),
         cat({pattern(kMax - 70, 5), c}), SIZE_MAX},
        // Handed back at the frame's first byte, all before it delivered.
        {"text", cat({msgA, frame(0x81, a)}), a, msgA.size()},
        {"close", cat({msgA, frame(0x88, {0x03, 0xe8})}), a, msgA.size()},
        {"close between fragments", cat({msgA, fragB, frame(0x88, {})}), cat({a, b}), ab},
        {"unmasked", cat({msgA, frame(0x82, a, false)}), a, msgA.size()},
        {"reserved bit 1", cat({msgA, frame(0xC2, a)}), a, msgA.size()},
        {"reserved bit 3 on a ping", cat({msgA, frame(0x99, a)}), a, msgA.size()},
        {"continuation with no message", cat({msgA, frame(0x80, a)}), a, msgA.size()},
        {"binary inside a message", cat({msgA, fragB, frame(0x82, a)}), cat({a, b}), ab},
        {"text inside a message", cat({msgA, fragB, frame(0x81, a)}), cat({a, b}), ab},
        {"reserved opcodes", cat({msgA, frame(0x83, a)}), a, msgA.size()},
        {"reserved control opcode", cat({msgA, frame(0x8B, a)}), a, msgA.size()},
        {"fragmented ping", cat({msgA, frame(0x09, a)}), a, msgA.size()},
        {"ping of 126 bytes", cat({msgA, frame(0x89, pattern(126, 1))}), a, msgA.size()},
        {"16-bit length under 126", cat({msgA, nonCanonical16}), a, msgA.size()},
        {"64-bit length under 65536", cat({msgA, nonCanonical64}), a, msgA.size()},
        {"one frame over the limit", cat({msgA, frame(0x82, pattern(kMax + 1, 1))}), a, msgA.size()},
        {"fragments over the limit", cat({fragB, frame(0x80, pattern(kMax - 299, 1))}), b, fragB.size()},
    };
}

TEST(WsFrameReader, SameOutcomeHoweverTheStreamIsCut) {
    for (const auto &c : cases()) {
        SCOPED_TRACE(c.name);
        const Outcome want{c.payload, c.pings, c.handover};
        for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                  std::size_t{13}, std::size_t{4096}, c.stream.size()}) {
            FrameReader r(kMax);
            ASSERT_EQ(drive(c.stream, chunk, r), want) << "reads of " << chunk;
        }
    }
}

// The handed-back bytes bring a fresh reader (the library, at a message boundary) to the
// same place: it delivers the payload sent already, which the bridge drops, then meets the
// same frame in the same state.
TEST(WsFrameReader, HandbackResumesInTheSameState) {
    for (const auto &c : cases()) {
        if (c.handover == SIZE_MAX) continue;
        SCOPED_TRACE(c.name);
        FrameReader r(kMax);
        drive(c.stream, c.stream.size(), r);
        const Bytes rest(c.stream.begin() + static_cast<std::ptrdiff_t>(c.handover), c.stream.end());
        const Bytes back = r.handback(rest);
        FrameReader fresh(kMax);
        const Outcome o = drive(back, back.size(), fresh);
        EXPECT_EQ(o.payload, Bytes(r.handbackDelivered(), 0));
        EXPECT_EQ(o.handover, back.size() - rest.size());
    }
}

// Cut short inside a frame (the proxy went away), the handback lets the library go on
// reading the rest of the frame and what follows.
TEST(WsFrameReader, HandbackInsideAFrame) {
    const Bytes b = pattern(300, 2), c = pattern(70, 3);
    const Bytes stream = cat({frame(0x02, b), frame(0x80, c), frame(0x82, pattern(9, 5)), frame(0x88, {})});
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        FrameReader r(kMax);
        const Bytes head(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        const Outcome first = drive(head, head.size(), r);
        // drive() keeps an unfinished header to itself: give back from where parsing stopped.
        Bytes probe = head;
        std::vector<std::span<const std::uint8_t>> pieces;
        FrameReader again(kMax);
        const std::size_t parsed = again.parse(probe, pieces).used;
        const Bytes rest(stream.begin() + static_cast<std::ptrdiff_t>(parsed), stream.end());
        const Bytes back = again.handback(rest);
        FrameReader fresh(kMax);
        const Outcome o = drive(back, back.size(), fresh);
        ASSERT_EQ(o.handover, back.size() - 6) << "cut at " << cut;  // the close frame
        Bytes want(again.handbackDelivered(), 0);
        const Bytes whole = cat({b, c, pattern(9, 5)});
        want.insert(want.end(), whole.begin() + static_cast<std::ptrdiff_t>(first.payload.size()),
                    whole.end());
        ASSERT_EQ(o.payload, want) << "cut at " << cut;
    }
}

TEST(WsFrameFollower, IdleOnlyWhenAllReadBytesWereHandedOut) {
    const Bytes a = pattern(5, 1), b = pattern(300, 2);
    const Bytes stream =
        cat({frame(0x89, {}), frame(0x02, b), frame(0x8A, {}), frame(0x80, a), frame(0x82, a)});
    FrameFollower f;
    // The library has read everything and handed out the first fragment and part of the second.
    auto k = f.consume(stream, 302);
    ASSERT_TRUE(k);
    EXPECT_FALSE(f.idle());
    k = f.consume({stream.data() + *k, stream.size() - *k}, 3);
    ASSERT_TRUE(k);
    EXPECT_TRUE(f.idle());           // the fragmented message has ended; a 5-byte message is unread
    EXPECT_FALSE(f.consume({}, 1));  // bytes the library cannot have had
}

}  // namespace
}  // namespace qvo
