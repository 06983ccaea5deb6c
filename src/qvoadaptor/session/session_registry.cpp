/*
 * Keeps the open sessions in a map keyed by a rising id, under one mutex, so that the exit
 * sequence can count them and post each one's goAway to its own executor. enter gives back an
 * Entry, and destroying that Entry erases its id again; a moved-from Entry holds no registry and
 * erases nothing.
 */
#include "session/session_registry.h"

#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

namespace qvo {

SessionRegistry::Entry::Entry(Entry &&o) noexcept
    : registry_(std::exchange(o.registry_, nullptr)), id_(o.id_) {}

SessionRegistry::Entry::~Entry() {
    if (registry_) registry_->leave(id_);
}

SessionRegistry::Entry SessionRegistry::enter(asio::any_io_executor ex, std::function<void()> goAway) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++next_;
    // Once closeAll has run, a newcomer is still registered, but its goAway is posted at once, so
    // it ends without a second closeAll.
    if (closing_) asio::post(ex, goAway);
    items_.emplace(id, Item{std::move(ex), std::move(goAway)});
    return Entry(this, id);
}

std::size_t SessionRegistry::size() {
    std::lock_guard lock(mu_);
    return items_.size();
}

std::size_t SessionRegistry::closeAll() {
    std::vector<Item> open;
    {
        std::lock_guard lock(mu_);
        closing_ = true;
        // Copies are taken under the lock so that the posting below can run after the mutex is
        // released.
        for (auto &[id, item] : items_) open.push_back(item);
    }
    // Each session is ended on its own executor, never under the lock.
    for (Item &item : open) asio::post(item.ex, std::move(item.goAway));
    return open.size();
}

void SessionRegistry::leave(std::uint64_t id) {
    std::lock_guard lock(mu_);
    items_.erase(id);
}

SessionRegistry &sessionRegistry() {
    static SessionRegistry registry;
    return registry;
}

}  // namespace qvo
