// The TLS server configuration: TLS 1.2 with a fixed set of AEAD suites, TLS 1.3 at the
// library's defaults, and session tickets under keys that live in memory only.
#pragma once

#include <openssl/evp.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/net.h"

namespace qvo {

// Standard names of the TLS 1.2 suites the server accepts, picked from the suites the
// library implements for certificate authentication: ECDHE key exchange with AES-GCM or
// ChaCha20-Poly1305.
std::vector<std::string> secureSuiteNames();

// The session ticket keys of one server context. A returning browser resumes with a ticket
// instead of a full handshake; a ticket holds the session's secrets encrypted under one of
// these keys, so the keys never leave the process's memory and are replaced every period:
// a new key every kPeriod, tickets accepted under the current key and the one before it
// (then renewed), so a ticket is honoured for at least one period and at most two. A key
// dropped is wiped. Shared by the server's worker threads: every use takes the lock.
class TicketKeys {
public:
    using Clock = std::chrono::steady_clock;
    // The session lifetime the server advertises is one period, so that no ticket within
    // its lifetime meets a dropped key.
    static constexpr std::chrono::seconds kPeriod{3600};

    explicit TicketKeys(std::function<Clock::time_point()> now = Clock::now,
                        std::chrono::nanoseconds period = kPeriod);
    ~TicketKeys();
    TicketKeys(const TicketKeys &) = delete;
    TicketKeys &operator=(const TicketKeys &) = delete;

    // The library's ticket key callback. enc: a new ticket, with name and iv to fill in;
    // returns 1, or -1 on failure. !enc: a ticket received, named name and sealed with iv;
    // returns 1 (current key), 2 (previous key: accept and issue a new ticket), 0 (no
    // such key: a full handshake) or -1.
    int apply(unsigned char name[16], unsigned char *iv, EVP_CIPHER_CTX *cipher, EVP_MAC_CTX *mac, int enc);

private:
    struct Key {
        unsigned char name[16];
        unsigned char aes[32];
        unsigned char hmac[32];
        bool set = false;
    };
    static void wipe(Key &k);
    void rotate();  // under mu_

    std::function<Clock::time_point()> now_;
    std::chrono::nanoseconds period_;
    Clock::time_point start_;
    std::mutex mu_;
    std::int64_t epoch_ = 0;  // the period the current key was made for
    Key current_, previous_;
};

// A server context with the protocol range and suites set, and session tickets; no
// certificate yet.
ssl::context secureSuite();

}  // namespace qvo
