/*
 * Routes are kept in registration order and scanned one by one on each match, with patterns ending
 * in "/" taken as prefixes. handle refuses an exact duplicate pattern while holding the exclusive
 * lock.
 */
#include "server/router.h"

#include <mutex>
#include <stdexcept>

namespace qvo {

void Router::handle(std::string pattern, Handler h) {
    std::unique_lock lock(mu_);
    for (const auto &r : routes_)
        if (r.first == pattern) throw std::logic_error("route registered twice: " + pattern);
    routes_.emplace_back(std::move(pattern), std::make_shared<const Handler>(std::move(h)));
}

Router::Match Router::match(std::string_view path) const {
    std::shared_lock lock(mu_);
    const std::pair<std::string, std::shared_ptr<const Handler>> *best = nullptr;
    for (const auto &r : routes_) {
        const std::string &p = r.first;
        bool hit = (!p.empty() && p.back() == '/') ? path.starts_with(p) : path == p;
        // For "/a/b", "/a/" (3 characters) wins over "/" (1).
        if (hit && (!best || p.size() > best->first.size())) best = &r;
    }
    if (!best) return {};
    // The shared_ptr keeps the handler alive after the shared lock is released.
    return {best->second, best->first};
}

Router &router() {
    static Router r;
    return r;
}

}  // namespace qvo
