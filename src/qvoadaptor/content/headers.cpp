// The security headers and the Accept-Encoding test.
#include "content/headers.h"

#include <memory>
#include <string>
#include <utility>

#include "server/request_checks.h"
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

// The security headers of one set of options. Kept alive by the handlers that set them.
class SecurityHeaders final : public StandingHeaders {
public:
    explicit SecurityHeaders(std::string hsts) : hsts_(std::move(hsts)) {}

    void insert(const Request &req, http::fields &res) const override {
        each(req, [&res](std::string_view name, std::string_view value) {
            if (res.find(name) == res.end()) res.insert(name, value);
        });
    }
    void append(const Request &req, std::string &head) const override {
        each(req, [&head](std::string_view name, std::string_view value) {
            head += name;
            head += ": ";
            head += value;
            head += "\r\n";
        });
    }

private:
    // Calls add(name, value) for each security header, in the order the answers carry them.
    template <class Add>
    void each(const Request &req, Add &&add) const {
        add("Cross-Origin-Opener-Policy", "same-origin");
        add("Cross-Origin-Embedder-Policy", "require-corp");
        add("Referrer-Policy", "no-referrer");
        add("X-Frame-Options", "DENY");
        if (!hsts_.empty()) add("Strict-Transport-Security", hsts_);
        add("X-Content-Type-Options", "nosniff");
        add("X-XSS-Protection", "1; mode=block");
        add("Content-Security-Policy", contentSecurityPolicy(req[http::field::host]));
    }

    const std::string hsts_;
};

struct Secured {
    Secured(std::string hsts, Handler h) : headers(std::move(hsts)), inner(std::move(h)) {}

    SecurityHeaders headers;
    Handler inner;
};

// The frame holds the wrapped handler and the headers, so they outlive any copy of the wrapper.
asio::awaitable<Reply> secured(std::shared_ptr<const Secured> s, Exchange &ex) {
    ex.standing = &s->headers;
    co_return co_await s->inner(ex);
}

}  // namespace

Handler secureHeaders(const ContentOptions &options, Handler h) {
    auto s = std::make_shared<const Secured>(options.hstsHeader, std::move(h));
    return [s](Exchange &ex) { return secured(s, ex); };
}

bool headerHas(const http::fields &headers, std::string_view key, std::string_view value) {
    auto [it, end] = headers.equal_range(key);
    for (; it != end; ++it)
        if (anyListItem(it->value(), [&](std::string_view piece) { return piece == value; })) return true;
    return false;
}

}  // namespace qvo
