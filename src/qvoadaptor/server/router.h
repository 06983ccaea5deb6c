// The request router: which handler answers a path.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/exchange.h"

namespace qvo {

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
