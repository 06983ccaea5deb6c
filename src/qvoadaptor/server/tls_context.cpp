#include "server/tls_context.h"

#include <openssl/ssl.h>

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

}  // namespace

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
    return ctx;
}

}  // namespace qvo
