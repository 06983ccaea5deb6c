/*
 * Checks that setTrustedProxies refuses each malformed list with an "invalid trusted proxy"
 * message while leaving the list already in force unchanged. It also checks that an accepted list
 * matches addresses by range. The fixture sets the loopback list again after each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/trusted_proxies.h"

namespace qvo {
namespace {

class TrustedProxiesTest : public ::testing::Test {
protected:
    void TearDown() override { ASSERT_EQ(setTrustedProxies("127.0.0.0/8,::1"), std::nullopt); }
};

TEST_F(TrustedProxiesTest, MalformedListsRefusedAndKeepThePreviousOne) {
    for (const char *bad : {"10.0.0.1,", "10.0.0.1,,10.0.0.2", "localhost", "10.0.0.0/33", "::/129",
                            "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1", "1.2.3.4 5.6.7.8"}) {
        auto err = setTrustedProxies(bad);
        ASSERT_TRUE(err.has_value()) << bad;
        EXPECT_NE(err->find("invalid trusted proxy"), std::string::npos) << *err;
    }
    EXPECT_TRUE(isTrustedProxy(asio::ip::make_address("127.0.0.1")));

    // Host bits in a range are ignored; a mapped entry is its IPv4 range.
    ASSERT_EQ(setTrustedProxies("10.9.9.9/8, ::ffff:172.16.0.0/108, fe80::1"), std::nullopt);
    for (const char *yes : {"10.200.1.1", "172.31.255.255", "::ffff:10.0.0.1", "fe80::1"})
        EXPECT_TRUE(isTrustedProxy(asio::ip::make_address(yes))) << yes;
    for (const char *no : {"11.0.0.1", "172.32.0.0", "fe80::2", "127.0.0.1"})
        EXPECT_FALSE(isTrustedProxy(asio::ip::make_address(no))) << no;
}

}  // namespace
}  // namespace qvo
