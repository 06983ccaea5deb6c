#include "server/tls_context.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "c_handle.h"

namespace qvo {
namespace {

// Suites the library implements for a server that authenticates with a certificate;
// NULL encryption, anonymous, PSK and SRP suites cannot serve browsers safely.
constexpr const char *kCandidates = "ALL:!eNULL:!aNULL:!PSK:!SRP";

bool chosen(std::string_view standardName) {
    auto has = [&](std::string_view part) { return standardName.find(part) != std::string_view::npos; };
    return has("ECDHE") && (has("CHACHA") || (has("AES") && has("GCM")));
}

// Each chosen suite as (standard name, library name).
std::vector<std::pair<std::string, std::string>> chosenSuites() {
    const node::CHandle<SSL_CTX, SSL_CTX_free> probe(SSL_CTX_new(TLS_server_method()));
    if (!probe || SSL_CTX_set_cipher_list(probe.get(), kCandidates) != 1)
        throw std::runtime_error("cannot list the TLS library's cipher suites");
    std::vector<std::pair<std::string, std::string>> out;
    STACK_OF(SSL_CIPHER) *all = SSL_CTX_get_ciphers(probe.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
        const SSL_CIPHER *c = sk_SSL_CIPHER_value(all, i);
        const char *name = SSL_CIPHER_standard_name(c);
        // TLS 1.3 suites never match: they name no key exchange.
        if (name && chosen(name)) out.emplace_back(name, SSL_CIPHER_get_name(c));
    }
    return out;
}

// The context's TicketKeys, freed with the context.
int ticketKeysIndex() {
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void *, void *p, CRYPTO_EX_DATA *, int, long, void *) { delete static_cast<TicketKeys *>(p); });
    return index;
}

int ticketKeyCallback(SSL *s, unsigned char name[16], unsigned char *iv, EVP_CIPHER_CTX *cipher,
                      EVP_MAC_CTX *mac, int enc) {
    auto *keys = static_cast<TicketKeys *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(s), ticketKeysIndex()));
    return keys ? keys->apply(name, iv, cipher, mac, enc) : -1;
}

// Fetched once: the library would otherwise look the cipher up by name on every ticket.
const EVP_CIPHER *ticketCipher() {
    static const node::CHandle<EVP_CIPHER, EVP_CIPHER_free> cipher(
        EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
    return cipher.get();
}

bool initMac(EVP_MAC_CTX *mac, unsigned char *key, std::size_t len) {
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key, len),
                                 OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    return EVP_MAC_CTX_set_params(mac, params) == 1;
}

}  // namespace

TicketKeys::TicketKeys(std::function<Clock::time_point()> now, std::chrono::nanoseconds period)
    : now_(std::move(now)), period_(period), start_(now_()) {
    std::lock_guard lock(mu_);
    rotate();
    if (!current_.set) throw std::runtime_error("cannot make a session ticket key");
}

TicketKeys::~TicketKeys() {
    wipe(current_);
    wipe(previous_);
}

void TicketKeys::wipe(Key &k) {
    OPENSSL_cleanse(&k, sizeof k);
    k.set = false;
}

void TicketKeys::rotate() {
    const std::int64_t epoch = (now_() - start_) / period_;
    if (current_.set && epoch == epoch_) return;
    wipe(previous_);
    if (current_.set && epoch == epoch_ + 1) previous_ = current_;
    wipe(current_);
    epoch_ = epoch;
    // The random generator's private stream: these bytes protect every resumable session.
    if (RAND_priv_bytes(current_.name, sizeof current_.name) != 1 ||
        RAND_priv_bytes(current_.aes, sizeof current_.aes) != 1 ||
        RAND_priv_bytes(current_.hmac, sizeof current_.hmac) != 1) {
        wipe(current_);
        return;
    }
    current_.set = true;
}

int TicketKeys::apply(unsigned char name[16], unsigned char *iv, EVP_CIPHER_CTX *cipher, EVP_MAC_CTX *mac,
                      int enc) {
    Key k;
    int result = 1;
    {
        std::lock_guard lock(mu_);
        rotate();
        if (enc) {
            if (!current_.set) return -1;
            k = current_;
        } else if (current_.set && std::memcmp(name, current_.name, sizeof current_.name) == 0) {
            k = current_;
        } else if (previous_.set && std::memcmp(name, previous_.name, sizeof previous_.name) == 0) {
            k = previous_;
            result = 2;
        } else {
            return 0;
        }
    }
    const EVP_CIPHER *aes = ticketCipher();
    if (!aes) {
        wipe(k);
        return -1;
    }
    const int ivLen = EVP_CIPHER_get_iv_length(aes);
    bool ok = true;
    if (enc) {
        std::memcpy(name, k.name, sizeof k.name);
        ok = RAND_bytes(iv, ivLen) == 1 && EVP_EncryptInit_ex2(cipher, aes, k.aes, iv, nullptr) == 1;
    } else {
        ok = EVP_DecryptInit_ex2(cipher, aes, k.aes, iv, nullptr) == 1;
    }
    ok = ok && initMac(mac, k.hmac, sizeof k.hmac);
    wipe(k);
    return ok ? result : -1;
}

std::vector<std::string> secureSuiteNames() {
    std::vector<std::string> names;
    for (auto &[standard, lib] : chosenSuites()) names.push_back(standard);
    return names;
}

ssl::context secureSuite() {
    ssl::context ctx(ssl::context::tls_server);
    SSL_CTX *native = ctx.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, 0) != 1)
        throw std::runtime_error("cannot set the TLS protocol versions");
    std::string list;
    for (auto &[standard, lib] : chosenSuites()) {
        if (!list.empty()) list += ':';
        list += lib;
    }
    if (list.empty() || SSL_CTX_set_cipher_list(native, list.c_str()) != 1)
        throw std::runtime_error("cannot set the TLS 1.2 cipher suites");
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);

    // Resumption by ticket only. The library's session cache would serve just the clients
    // that offer no ticket, at the price of a lock shared by every worker on each full
    // handshake, memory for up to thousands of sessions, and secrets kept past the keys'
    // rotation.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_timeout(native, static_cast<long>(TicketKeys::kPeriod.count()));
    auto keys = std::make_unique<TicketKeys>();
    if (SSL_CTX_set_ex_data(native, ticketKeysIndex(), keys.get()) != 1)
        throw std::runtime_error("cannot keep the session ticket keys");
    keys.release();  // the context owns them now
    if (SSL_CTX_set_tlsext_ticket_key_evp_cb(native, ticketKeyCallback) != 1)
        throw std::runtime_error("cannot set the session ticket keys");
    return ctx;
}

}  // namespace qvo
