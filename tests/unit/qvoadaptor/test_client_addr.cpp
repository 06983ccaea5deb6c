#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/trusted_proxies.h"
#include "session/client_addr.h"

namespace qvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

tcp::endpoint ep(const char *addr, unsigned short port = 40000) {
    return {asio::ip::make_address(addr), port};
}

class ClientAddrTest : public ::testing::Test {
protected:
    void TearDown() override { ASSERT_EQ(setTrustedProxies("127.0.0.0/8,::1"), std::nullopt); }
};

TEST_F(ClientAddrTest, HeadersBelievedOnlyFromTrustedForwarders) {
    http::fields h;
    h.set("X-Real-IP", "10.1.2.3");
    h.set("X-Forwarded-For", "1.1.1.1, 2.2.2.2");

    struct Case {
        const char *remote;
        std::string want;
    };
    // Default list: loopback only.
    for (const auto &c : std::vector<Case>{{"127.0.0.1", "10.1.2.3"},
                                           {"127.200.0.9", "10.1.2.3"},
                                           {"::1", "10.1.2.3"},
                                           {"::ffff:127.0.0.1", "10.1.2.3"},
                                           {"192.0.2.7", "192.0.2.7"},
                                           {"2001:db8::5", "2001:db8::5"},
                                           {"::ffff:192.0.2.7", "192.0.2.7"}})
        EXPECT_EQ(clientAddr(h, ep(c.remote)), c.want) << c.remote;

    ASSERT_EQ(setTrustedProxies(" 192.0.2.0/24 ,2001:db8::/32"), std::nullopt);
    for (const auto &c : std::vector<Case>{{"192.0.2.200", "10.1.2.3"},
                                           {"192.0.3.1", "192.0.3.1"},
                                           {"2001:db8:ffff::1", "10.1.2.3"},
                                           {"127.0.0.1", "127.0.0.1"},
                                           {"::1", "::1"}})
        EXPECT_EQ(clientAddr(h, ep(c.remote)), c.want) << c.remote;

    ASSERT_EQ(setTrustedProxies(""), std::nullopt);  // nobody
    EXPECT_EQ(clientAddr(h, ep("127.0.0.1")), "127.0.0.1");
}

TEST_F(ClientAddrTest, WhichHeaderAndLimits) {
    const auto local = ep("127.0.0.1");
    http::fields h;
    EXPECT_EQ(clientAddr(h, ep("::1", 5000)), "::1");

    h.set("X-Forwarded-For", "1.1.1.1, 2.2.2.2");
    EXPECT_EQ(clientAddr(h, local), "1.1.1.1, 2.2.2.2");

    h.set("X-Real-IP", "");
    EXPECT_EQ(clientAddr(h, local), "1.1.1.1, 2.2.2.2");
    h.set("X-Real-IP", std::string(1024, '9'));
    EXPECT_EQ(clientAddr(h, local), "1.1.1.1, 2.2.2.2");
    h.set("X-Real-IP", std::string(1023, '9'));
    EXPECT_EQ(clientAddr(h, local), std::string(1023, '9'));

    h.erase("X-Real-IP");
    h.set("X-Forwarded-For", std::string(1024, '8'));
    EXPECT_EQ(clientAddr(h, local), "127.0.0.1");
}

TEST(ClientAddrRequestTest, Layout) {
    const Bytes be = clientAddrRequest("10.1.2.3", ByteOrder::Big);
    EXPECT_EQ(
        be, (Bytes{0x80, 0xFF, 0x00, 0x04, 0x00, 0x08, 0x00, 0x00, '1', '0', '.', '1', '.', '2', '.', '3'}));
    const Bytes le = clientAddrRequest("10.1.2.3", ByteOrder::Little);
    EXPECT_EQ(
        le, (Bytes{0x80, 0xFF, 0x04, 0x00, 0x08, 0x00, 0x00, 0x00, '1', '0', '.', '1', '.', '2', '.', '3'}));

    const Bytes nine = clientAddrRequest("10.1.2.34", ByteOrder::Big);
    ASSERT_EQ(nine.size(), 20u);
    EXPECT_EQ((Bytes(nine.begin(), nine.begin() + 8)),
              (Bytes{0x80, 0xFF, 0x00, 0x05, 0x00, 0x09, 0x00, 0x00}));
    EXPECT_EQ((Bytes(nine.end() - 4, nine.end())), (Bytes{'4', 0, 0, 0}));

    const Bytes longest = clientAddrRequest(std::string(1023, 'a'), ByteOrder::Little);
    ASSERT_EQ(longest.size(), 8u + 1024u);
    EXPECT_EQ(longest[2] | longest[3] << 8, 258);
    EXPECT_EQ(longest[4] | longest[5] << 8, 1023);
}

}  // namespace
}  // namespace qvo
