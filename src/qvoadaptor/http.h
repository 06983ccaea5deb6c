// What the HTTP server hands a request handler, and the request router.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net.h"

namespace qvo {

using Request = http::request<http::string_body>;

struct Exchange {
    Request req;
    tcp::endpoint remote;  // the connection's peer
    // Headers for the answer, set before it is built (secureHeaders); answer() adds
    // each one the handler's response does not set itself.
    http::fields headers;
    // Takes the connection away from the HTTP server (a WebSocket upgrade): the server
    // neither reads from it again nor counts it as a request in progress. Set by the server.
    std::function<TlsStream()> takeStream;

    template <class Body>
    http::message_generator answer(http::response<Body> &&res) {
        for (const auto &f : headers)
            if (res.find(f.name_string()) == res.end()) res.insert(f.name_string(), f.value());
        res.version(req.version());
        res.keep_alive(req.keep_alive());
        return http::message_generator(std::move(res));
    }
};

// A handler's answer; nullopt when the handler took the connection (takeStream).
using Reply = std::optional<http::message_generator>;
using Handler = std::function<asio::awaitable<Reply>(Exchange &)>;

// A pattern ending in "/" matches every path that begins with it; any other pattern
// only its exact path; of several matches the longest wins. Routing runs under a
// shared lock, registration under an exclusive one.
class Router {
public:
    struct Match {
        std::shared_ptr<const Handler> handler;  // null when nothing matches
        std::string pattern;
    };

    // Registering a pattern a second time throws std::logic_error.
    void handle(std::string pattern, Handler h);
    Match match(std::string_view path) const;

private:
    mutable std::shared_mutex mu_;
    std::vector<std::pair<std::string, std::shared_ptr<const Handler>>> routes_;
};

// The process's router.
Router &router();

}  // namespace qvo
