// The session ticket keys' rotation, through the callback the TLS library calls: a ticket
// sealed under one period's key opens in that period and the next (then it is renewed),
// never later, and never under a key of another ring.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <vector>

#include "server/tls_context.h"

namespace {

using qvo::TicketKeys;

struct Evp {
    EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
    EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *mac = EVP_MAC_CTX_new(hmac);
    ~Evp() {
        EVP_MAC_CTX_free(mac);
        EVP_MAC_free(hmac);
        EVP_CIPHER_CTX_free(cipher);
    }
};

// What a ticket carries: the key name, the iv, the sealed text and its MAC.
struct Ticket {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, EVP_MAX_IV_LENGTH> iv{};
    std::vector<unsigned char> sealed;
    std::vector<unsigned char> tag;
};

const std::vector<unsigned char> kSecret = {'m', 'a', 's', 't', 'e', 'r', ' ', 's', 'e', 'c', 'r', 'e', 't'};

std::vector<unsigned char> macOf(EVP_MAC_CTX *mac, const std::vector<unsigned char> &data) {
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    std::size_t n = 0;
    EXPECT_EQ(EVP_MAC_init(mac, nullptr, 0, nullptr), 1);
    EXPECT_EQ(EVP_MAC_update(mac, data.data(), data.size()), 1);
    EXPECT_EQ(EVP_MAC_final(mac, out.data(), &n, out.size()), 1);
    out.resize(n);
    return out;
}

Ticket issue(TicketKeys &keys) {
    Evp e;
    Ticket t;
    EXPECT_EQ(keys.apply(t.name.data(), t.iv.data(), e.cipher, e.mac, 1), 1);
    t.sealed.resize(kSecret.size() + 32);
    int n = 0, m = 0;
    EXPECT_EQ(
        EVP_EncryptUpdate(e.cipher, t.sealed.data(), &n, kSecret.data(), static_cast<int>(kSecret.size())),
        1);
    EXPECT_EQ(EVP_EncryptFinal_ex(e.cipher, t.sealed.data() + n, &m), 1);
    t.sealed.resize(static_cast<std::size_t>(n + m));
    t.tag = macOf(e.mac, t.sealed);
    return t;
}

// The callback's answer for a ticket received, and whether its key opened it.
int redeem(TicketKeys &keys, Ticket t, bool &opened) {
    Evp e;
    opened = false;
    const int r = keys.apply(t.name.data(), t.iv.data(), e.cipher, e.mac, 0);
    if (r < 1) return r;
    if (macOf(e.mac, t.sealed) != t.tag) return r;
    std::vector<unsigned char> plain(t.sealed.size() + 32);
    int n = 0, m = 0;
    if (EVP_DecryptUpdate(e.cipher, plain.data(), &n, t.sealed.data(), static_cast<int>(t.sealed.size())) ==
            1 &&
        EVP_DecryptFinal_ex(e.cipher, plain.data() + n, &m) == 1) {
        plain.resize(static_cast<std::size_t>(n + m));
        opened = plain == kSecret;
    }
    return r;
}

TEST(TicketKeys, ATicketOpensForTwoPeriodsAtMost) {
    const auto period = std::chrono::hours(1);
    TicketKeys::Clock::time_point now{};
    TicketKeys keys([&] { return now; }, period);
    const auto start = now;
    const Ticket t = issue(keys);

    struct Case {
        std::chrono::nanoseconds age;
        int answer;  // 1: current key, 2: previous key (renew), 0: unknown
    } cases[] = {
        {std::chrono::seconds(0), 1},
        {period - std::chrono::seconds(1), 1},
        {period, 2},
        {2 * period - std::chrono::seconds(1), 2},
        {2 * period, 0},
        {5 * period, 0},
    };
    for (const Case &c : cases) {
        now = start + c.age;
        bool opened = false;
        EXPECT_EQ(redeem(keys, t, opened), c.answer) << "age " << c.age.count();
        EXPECT_EQ(opened, c.answer > 0) << "age " << c.age.count();
    }
}

TEST(TicketKeys, EachPeriodAndEachRingHasItsOwnKey) {
    TicketKeys::Clock::time_point now{};
    TicketKeys keys([&] { return now; }, std::chrono::hours(1));
    const Ticket first = issue(keys);
    now += std::chrono::hours(1);
    const Ticket second = issue(keys);
    EXPECT_NE(first.name, second.name);
    bool opened = false;
    EXPECT_EQ(redeem(keys, second, opened), 1);
    EXPECT_TRUE(opened);

    // Idle for longer than two periods: both keys replaced, not only the older one.
    now += std::chrono::hours(3);
    EXPECT_EQ(redeem(keys, second, opened), 0);

    TicketKeys other;
    EXPECT_EQ(redeem(other, issue(keys), opened), 0);
    // The same name with another ring's key bytes must not open either.
    Ticket forged = issue(other);
    forged.name = issue(keys).name;
    EXPECT_EQ(redeem(keys, forged, opened), 1);
    EXPECT_FALSE(opened);
}

}  // namespace
