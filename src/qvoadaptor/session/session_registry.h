// The open WebSocket sessions, as the exit sequence sees them: how many there are, and a way
// to close those still open when the drain's time is up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "server/net.h"

namespace qvo {

class SessionRegistry {
public:
    // A session's place in the registry, given up when it is destroyed.
    class Entry {
    public:
        Entry() = default;
        Entry(Entry &&o) noexcept;
        Entry &operator=(Entry &&) = delete;
        ~Entry();

    private:
        friend class SessionRegistry;
        Entry(SessionRegistry *registry, std::uint64_t id) : registry_(registry), id_(id) {}
        SessionRegistry *registry_ = nullptr;
        std::uint64_t id_ = 0;
    };

    // An open session; goAway ends it (1001 to the browser, the proxy connection closed) and
    // runs on ex, the session's executor. After closeAll, a new session is sent away at once.
    [[nodiscard]] Entry enter(asio::any_io_executor ex, std::function<void()> goAway);
    std::size_t size();
    // Sends every open session away; gives how many there were. Safe from any thread.
    std::size_t closeAll();

private:
    struct Item {
        asio::any_io_executor ex;
        std::function<void()> goAway;
    };
    void leave(std::uint64_t id);

    std::mutex mu_;
    std::map<std::uint64_t, Item> items_;
    std::uint64_t next_ = 0;
    bool closing_ = false;
};

SessionRegistry &sessionRegistry();

}  // namespace qvo
