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
// alone still covers the page's own origin.
std::string contentSecurityPolicy(std::string_view host) {
    constexpr std::string_view policy =
        "default-src 'self' 'unsafe-inline' 'unsafe-eval' data:; connect-src 'self'";
    constexpr std::string_view wss = " wss://";
    std::string csp;
    csp.reserve(policy.size() + wss.size() + host.size());
    csp += policy;
    if (plainHostPort(host)) {
        csp += wss;
        csp += host;
    }
    return csp;
}

void setSecurityHeaders(Exchange &ex) {
    auto &h = ex.headers;
    h.set("Cross-Origin-Opener-Policy", "same-origin");
    h.set("Cross-Origin-Embedder-Policy", "require-corp");
    h.set("Referrer-Policy", "no-referrer");
    h.set(http::field::x_frame_options, "DENY");
    if (settings.hstsMaxAge != 0) h.set(http::field::strict_transport_security, settings.hstsHeader);
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-XSS-Protection", "1; mode=block");
    h.set("Content-Security-Policy", contentSecurityPolicy(ex.req[http::field::host]));
}

// The frame holds the wrapped handler, so it outlives any copy of the wrapper.
asio::awaitable<Reply> secured(std::shared_ptr<const Handler> h, Exchange &ex) {
    setSecurityHeaders(ex);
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
