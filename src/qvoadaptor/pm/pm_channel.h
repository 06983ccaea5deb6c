// The PM channel: the Unix-domain socket pair the Proxy Manager starts us with. It hands
// over the browsers' connections as descriptors (QvoListener turns them into accepted
// connections for the HTTPS server), and our heartbeat events go the other way.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "server/net.h"

namespace qvo {

// Time between two heartbeat events on the PM channel.
inline constexpr std::chrono::seconds PM_HEARTBEAT_INTERVAL{10};

class QvoListener : public std::enable_shared_from_this<QvoListener> {
    struct Key {};  // only open() makes listeners: the heartbeat task needs a shared owner

public:
    // Reads PM_ACCEPTED_SOCKET_FD, opens the channel and starts the heartbeat task on ex.
    static std::pair<error_code, std::shared_ptr<QvoListener>> NewQvoListener(asio::any_io_executor ex);

    // NewQvoListener once the descriptor is known: takes fd over as the PM channel and
    // starts heartbeats every interval. A number that names no open descriptor is never
    // touched; the first Accept fails on it instead.
    static std::shared_ptr<QvoListener> open(asio::any_io_executor ex, long long fd,
                                             std::chrono::steady_clock::duration interval);

    // Waits for the next handover; on success out holds the browser's TCP connection.
    // One caller at a time.
    asio::awaitable<error_code> Accept(tcp::socket &out);

    // Shuts the channel down and closes it; only the first call acts. Safe from any task.
    error_code Close();

    QvoListener(Key, asio::any_io_executor ex, long long fd, std::chrono::steady_clock::duration interval);
    ~QvoListener();
    QvoListener(const QvoListener &) = delete;
    QvoListener &operator=(const QvoListener &) = delete;

private:
    // One handover: the descriptor the Proxy Manager passed, or why there is none.
    asio::awaitable<std::pair<error_code, int>> getFD();
    // The heartbeat task; its frame owns the listener, so it may outlive every other owner.
    static asio::awaitable<void> heartbeat(std::shared_ptr<QvoListener> self);
    asio::awaitable<error_code> writeEvent(std::span<const std::uint8_t> ev);
    // A descriptor of our own for one write, or an error once the channel is closed.
    std::pair<error_code, int> dupForWrite();
    // Both directions of the channel socket: wakes a receive waiting in another task,
    // which closing alone would not. Called with mu_ held, before the close.
    void shutdown();

    asio::any_io_executor ex_;
    std::chrono::steady_clock::duration interval_;
    int fd_ = -1;
    error_code openErr_;  // why the channel could not be used at all
    std::mutex mu_;       // guards closed_ and the use of fd_ against its close
    bool closed_ = false;
    // Receives on its own duplicate of the channel, so that Close may close fd_ while a
    // receive waits. Used only by the accepting task.
    std::optional<asio::posix::stream_descriptor> reader_;
};

}  // namespace qvo
