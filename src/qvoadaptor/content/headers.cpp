// The security headers and the Accept-Encoding test.
#include "content/headers.h"

#include <memory>
#include <string>

#include "settings.h"
#include "text.h"

namespace qvo {
namespace {

void setSecurityHeaders(Exchange &ex) {
    auto &h = ex.headers;
    h.set("Cross-Origin-Opener-Policy", "same-origin");
    h.set("Cross-Origin-Embedder-Policy", "require-corp");
    h.set("Referrer-Policy", "no-referrer");
    h.set(http::field::x_frame_options, "DENY");
    if (settings.hstsMaxAge != 0) h.set(http::field::strict_transport_security, settings.hstsHeader);
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-XSS-Protection", "1; mode=block");
    constexpr std::string_view policy =
        "default-src 'self' 'unsafe-inline' 'unsafe-eval' data:; connect-src 'self' wss://";
    auto host = ex.req[http::field::host];
    std::string csp;
    csp.reserve(policy.size() + host.size());
    csp += policy;
    csp += host;
    h.set("Content-Security-Policy", csp);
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
