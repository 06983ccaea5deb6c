// Placeholder until the WebSocket bridge is built: "/qvo12" answers 404.
#include "bridge.h"

namespace qvo {

std::atomic<std::uint64_t> websockNum{0};

// Built on the first call with thread-safe initialization, so every caller shares one group.
WaitGroup &webSockGroup() {
    static WaitGroup g;
    return g;
}

asio::awaitable<Reply> adaptor(Exchange &ex) {
    http::response<http::string_body> res{http::status::not_found, ex.req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
    res.prepare_payload();
    co_return ex.answer(std::move(res));
}

// Ignores the list and always returns an empty optional.
std::optional<std::string> setTrustedProxies(std::string_view) { return std::nullopt; }

}  // namespace qvo
