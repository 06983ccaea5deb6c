#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "pmsg.h"
#include "version.h"

using namespace node;

TEST(PmsgHdr, EncodesTwelveBytesBigEndianWithReqidAsIs) {
    pmsg_hdr h{{'T', 'P'}, PM_AUTH_FAILED, 0, {0x01, 0x02, 0x03, 0x04}, 528};
    std::array<std::uint8_t, kPmsgHdrSize> out{};
    pmsg_hdr_encode(h, out);
    const std::array<std::uint8_t, 12> want{'T', 'P', 14, 0, 1, 2, 3, 4, 0, 0, 0x02, 0x10};
    EXPECT_EQ(out, want);
}

TEST(PmsgHdr, DecodeRoundTripsAndKeepsReqidBytes) {
    const std::array<std::uint8_t, 12> in{'T', 'Q', 21, 7, 0xff, 0x00, 0x80, 0x01, 0x80, 0x00, 0x00, 0x0c};
    pmsg_hdr h = pmsg_hdr_decode(in);
    EXPECT_EQ(h.magic[0], 'T');
    EXPECT_EQ(h.magic[1], 'Q');
    EXPECT_EQ(h.opcode, PM_AUTH_PROMPT_REPLY);
    EXPECT_EQ(h.val, 7);
    const std::uint8_t rid[4] = {0xff, 0x00, 0x80, 0x01};
    EXPECT_EQ(std::memcmp(h.reqid, rid, 4), 0);
    EXPECT_EQ(h.len, 0x8000000cu);  // unsigned: top bit set does not go negative
    std::array<std::uint8_t, 12> again{};
    pmsg_hdr_encode(h, again);
    EXPECT_EQ(again, in);
}

TEST(PMsgHdr, ReqidIsABigEndianNumber) {
    PMsgHdr h{{'T', 'Q'}, voredRequestStartSSL, 0, 0x0a0b0c0d, 12};
    std::array<std::uint8_t, kPmsgHdrSize> out{};
    h.encode(out);
    const std::array<std::uint8_t, 12> want{'T', 'Q', 27, 0, 0x0a, 0x0b, 0x0c, 0x0d, 0, 0, 0, 12};
    EXPECT_EQ(out, want);
    PMsgHdr back = PMsgHdr::decode(out);
    EXPECT_EQ(back.reqid, 0x0a0b0c0du);
    EXPECT_EQ(back.len, 12u);
    EXPECT_EQ(back.opcode, voredRequestStartSSL);
}

TEST(Version, IdentCarriesTheFourPartFileVersion) {
    const std::string ident = kVersion.ident;
    ASSERT_EQ(ident.rfind("QVO_VERSION_IDENT=", 0), 0u);
    EXPECT_EQ(std::string(version_text()), ident.substr(18));
    EXPECT_EQ(std::string(version_text()), std::string(kVersion.file.text));
    const std::string want = std::to_string(kVersion.file.major) + "." + std::to_string(kVersion.file.minor) + "." +
                             std::to_string(kVersion.file.beta) + "." + std::to_string(kVersion.build_number);
    EXPECT_EQ(std::string(version_text()), want);
    EXPECT_EQ(std::strlen(kVersion.revision), 11u);
    EXPECT_EQ(std::strspn(kVersion.revision, "0123456789abcdef"), 11u);
}
