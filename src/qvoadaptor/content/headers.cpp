// The security headers and the Accept-Encoding test.
#include "content/headers.h"

#include <memory>
#include <string>

#include "server/request_checks.h"
#include "settings.h"
#include "text.h"

namespace qvo {
namespace {

// The page may open WebSockets to the host it was loaded from. Without a Host, or with one
// whose characters are policy syntax (";", ",", quotes...), no wss source is named: 'self'
// alone still covers the page's own origin. Built in a per-thread buffer that the caller
// copies at once.
std::string_view contentSecurityPolicy(std::string_view host) {
    constexpr std::string_view policy =
        "default-src 'self' 'unsafe-inline' 'unsafe-eval' data:; connect-src 'self'";
    if (!plainHostPort(host)) return policy;
    thread_local std::string csp;
    csp.assign(policy);
    csp += " wss://";
    csp += host;
    return csp;
}

// Calls add(name, value) for each security header, in the order the answers carry them.
template <class Add>
void eachSecurityHeader(const Request &req, Add &&add) {
    add("Cross-Origin-Opener-Policy", "same-origin");
    add("Cross-Origin-Embedder-Policy", "require-corp");
    add("Referrer-Policy", "no-referrer");
    add("X-Frame-Options", "DENY");
    if (settings.hstsMaxAge != 0) add("Strict-Transport-Security", settings.hstsHeader);
    add("X-Content-Type-Options", "nosniff");
    add("X-XSS-Protection", "1; mode=block");
    add("Content-Security-Policy", contentSecurityPolicy(req[http::field::host]));
}

void insertSecurityHeaders(const Request &req, http::fields &res) {
    eachSecurityHeader(req, [&res](std::string_view name, std::string_view value) {
        if (res.find(name) == res.end()) res.insert(name, value);
    });
}

void appendSecurityHeaders(const Request &req, std::string &head) {
    eachSecurityHeader(req, [&head](std::string_view name, std::string_view value) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    });
}

constexpr StandingHeaders kSecurityHeaders{insertSecurityHeaders, appendSecurityHeaders};

// The frame holds the wrapped handler, so it outlives any copy of the wrapper.
asio::awaitable<Reply> secured(std::shared_ptr<const Handler> h, Exchange &ex) {
    ex.standing = &kSecurityHeaders;
    co_return co_await (*h)(ex);
}

}  // namespace

Handler secureHeaders(Handler h) {
    auto inner = std::make_shared<const Handler>(std::move(h));
    return [inner](Exchange &ex) { return secured(inner, ex); };
}

bool headerHas(const http::fields &headers, std::string_view key, std::string_view value) {
    auto [it, end] = headers.equal_range(key);
    for (; it != end; ++it)
        if (anyListItem(it->value(), [&](std::string_view piece) { return piece == value; })) return true;
    return false;
}

}  // namespace qvo
