#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "byte_strings.h"
#include "session/framing.h"

namespace qvo {
namespace {

using bytetest::Bytes;
using bytetest::cat;

}  // namespace

void PrintTo(const Cut &c, std::ostream *os) { *os << "{send " << c.send << ", need " << c.need << "}"; }

namespace {

// An X11 error (32 bytes) or reply (32 + 4 * extra bytes) with its length field in ord;
// only its first `keep` bytes when given.
Bytes x11Unit(std::uint8_t first, std::uint32_t extra, ByteOrder ord, std::size_t keep = SIZE_MAX) {
    Bytes u(std::min<std::size_t>(32 + 4 * std::size_t{extra}, keep), 0xAA);
    u[0] = first;
    for (int i = 0; i < 4; ++i) {
        const int shift = ord == ByteOrder::Big ? 24 - 8 * i : 8 * i;
        u[4 + i] = static_cast<std::uint8_t>(extra >> shift);
    }
    return u;
}

Bytes kelvoUnit(std::uint8_t type, std::uint8_t l) {
    Bytes u(2 + l, 0x11);
    u[0] = type;
    u[1] = l;
    return u;
}

Bytes kelvoLong(std::uint32_t len) {
    Bytes u{9,
            255,
            static_cast<std::uint8_t>(len),
            static_cast<std::uint8_t>(len >> 8),
            static_cast<std::uint8_t>(len >> 16),
            static_cast<std::uint8_t>(len >> 24)};
    u.resize(6 + len, 0x22);
    return u;
}

Bytes prefix(const Bytes &b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

TEST(ByteOrderTest, SetupLengthFromTheFirstTwelveBytes) {
    struct Case {
        Bytes head;
        std::optional<std::size_t> length;
        ByteOrder ord;
    } cases[] = {
        {{'B', 0, 0, 11, 0, 0, 0, 3, 0, 5, 0, 0}, 12 + 4 + 8, ByteOrder::Big},
        {{'r', 0, 11, 0, 0, 0, 4, 0, 0, 0, 0, 0}, 12 + 4, ByteOrder::Little},
        {{'l', 0, 11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, 12 + 65536 + 65536, ByteOrder::Little},
        {{'X', 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, ByteOrder::Big},
        {{'B', 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, ByteOrder::Big},
        {{'B', 0, 0, 11, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, ByteOrder::Big},  // 11 bytes
    };
    for (const auto &c : cases) {
        ByteOrder ord{};
        EXPECT_EQ(x11SetupLength(c.head, ord), c.length) << c.head[0];
        if (c.length) {
            EXPECT_EQ(ord, c.ord) << c.head[0];
        }
    }
}

TEST(ByteOrderTest, FirstByteOfSetup) {
    ByteOrder ord{};
    for (char c : {'B', 'R'}) {
        ASSERT_TRUE(byteOrderOf(static_cast<std::uint8_t>(c), ord)) << c;
        EXPECT_EQ(ord, ByteOrder::Big);
    }
    for (char c : {'l', 'r'}) {
        ASSERT_TRUE(byteOrderOf(static_cast<std::uint8_t>(c), ord)) << c;
        EXPECT_EQ(ord, ByteOrder::Little);
    }
    for (char c : {'X', 'b', 'L', '\0'}) EXPECT_FALSE(byteOrderOf(static_cast<std::uint8_t>(c), ord)) << c;

    const std::uint8_t b[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(u16(b, ByteOrder::Big), 0x0102);
    EXPECT_EQ(u16(b, ByteOrder::Little), 0x0201);
    EXPECT_EQ(u32(b, ByteOrder::Big), 0x01020304u);
    EXPECT_EQ(u32(b, ByteOrder::Little), 0x04030201u);
    std::uint8_t out[2];
    putU16(out, 0x0A0B, ByteOrder::Big);
    EXPECT_EQ(out[0], 0x0A);
    putU16(out, 0x0A0B, ByteOrder::Little);
    EXPECT_EQ(out[0], 0x0B);
    EXPECT_EQ(align4(0), 0u);
    EXPECT_EQ(align4(5), 8u);
    EXPECT_EQ(align4(8), 8u);
}

struct ReplyCase {
    std::string name;
    Bytes in;
    Cut want;
};

class ParseReplyTest : public ::testing::TestWithParam<ByteOrder> {};

TEST_P(ParseReplyTest, Cuts) {
    const ByteOrder ord = GetParam();
    const Bytes err = x11Unit(0, 0, ord);
    const Bytes reply2 = x11Unit(1, 2, ord);            // 40 bytes
    const Bytes big = x11Unit(1, 0x01000000, ord, 32);  // 64 MiB + 32, announced only
    const Bytes kelvo = kelvoUnit(5, 40);               // first byte above 1
    const std::vector<ReplyCase> cases = {
        {"empty", {}, {0, 0}},
        {"error and reply together", cat({err, reply2}), {72, 0}},
        {"fewer than 32 bytes say nothing", prefix(err, 31), {0, 0}},
        {"reply lacking its body", prefix(reply2, 32), {0, 8}},
        {"whole units then a partial reply", cat({err, prefix(reply2, 35)}), {32, 5}},
        {"whole units then a short tail", cat({err, prefix(err, 10)}), {32, 0}},
        {"stops at a first byte above 1", cat({err, kelvo}), {32, 0}},
        {"first byte above 1 at once", kelvo, {0, 0}},
        {"a huge announced length", prefix(big, 32), {0, 4ull * 0x01000000}},
        {"the largest length does not wrap", x11Unit(1, 0xFFFFFFFF, ord, 32), {0, 4ull * 0xFFFFFFFF}},
    };
    for (const auto &c : cases) EXPECT_EQ(parseReply(c.in, ord), c.want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(BothOrders, ParseReplyTest, ::testing::Values(ByteOrder::Big, ByteOrder::Little));

TEST(ParseReplyOrderTest, LengthIsReadInTheSessionOrder) {
    // Bytes 4..7 = 00 00 00 02: 2 big-endian, 0x02000000 little-endian.
    Bytes r = x11Unit(1, 2, ByteOrder::Big);
    EXPECT_EQ(parseReply(r, ByteOrder::Big), (Cut{40, 0}));
    EXPECT_EQ(parseReply(r, ByteOrder::Little), (Cut{0, 32 + 4ull * 0x02000000 - 40}));
}

TEST(ParseKelvoTest, Cuts) {
    const Bytes empty7 = kelvoUnit(7, 0);
    const Bytes full254 = kelvoUnit(3, 254);
    const Bytes esc256 = kelvoLong(256);
    const std::vector<ReplyCase> cases = {
        {"empty", {}, {0, 0}},
        {"one byte waits", {7}, {0, 0}},
        {"type 7 with l = 0 is 2 bytes", empty7, {2, 0}},
        {"l = 254 is 256 bytes", full254, {256, 0}},
        {"escape 00 01 00 00 is 262 bytes", esc256, {262, 0}},
        {"units back to back", cat({empty7, full254, esc256, empty7}), {2 + 256 + 262 + 2, 0}},
        {"escape with 5 bytes waits", prefix(esc256, 5), {0, 0}},
        {"escape with 6 bytes knows its need", prefix(esc256, 6), {0, 256}},
        {"unit lacking its tail", cat({empty7, prefix(full254, 100)}), {2, 156}},
        {"length is little-endian only", Bytes{1, 255, 0, 0, 0, 1}, {0, 0x01000000}},
        {"the largest length does not wrap", Bytes{1, 255, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 0xFFFFFFFFull}},
        {"type byte not examined", Bytes{0, 0, 255, 0}, {4, 0}},
    };
    for (const auto &c : cases) EXPECT_EQ(parseKelvo(c.in), c.want) << c.name;
}

TEST(MakeSpaceTest, InPlaceMovedOrOwnBuffer) {
    std::vector<std::uint8_t> storage(64);
    for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<std::uint8_t>(i);
    const std::span<std::uint8_t> buf(storage);
    std::vector<std::uint8_t> spill;

    // Room behind the unit: the same bytes, nothing moved.
    auto u = makeSpace(buf, 40, 4, 24, spill);
    EXPECT_EQ(u.data(), storage.data() + 40);
    EXPECT_EQ(u.size(), 24u);
    EXPECT_TRUE(spill.empty());

    // Too little room behind, but the buffer holds it: moved to the start.
    u = makeSpace(buf, 40, 4, 30, spill);
    EXPECT_EQ(u.data(), storage.data());
    EXPECT_EQ(u.size(), 30u);
    EXPECT_EQ((Bytes(u.begin(), u.begin() + 4)), (Bytes{40, 41, 42, 43}));
    EXPECT_TRUE(spill.empty());

    // Larger than the buffer: its own buffer of exactly that length.
    u = makeSpace(buf, 4, 6, 100, spill);
    EXPECT_EQ(u.data(), spill.data());
    EXPECT_EQ(u.size(), 100u);
    EXPECT_GE(spill.size(), 100u);
    EXPECT_EQ((Bytes(u.begin(), u.begin() + 6)), (Bytes{4, 5, 6, 7, 8, 9}));

    // A later large unit reuses that buffer.
    const auto *own = spill.data();
    u = makeSpace(buf, 60, 4, 80, spill);
    EXPECT_EQ(u.data(), own);
    EXPECT_EQ(u.size(), 80u);
    EXPECT_EQ((Bytes(u.begin(), u.begin() + 4)), (Bytes{60, 61, 62, 63}));
}

}  // namespace
}  // namespace qvo
