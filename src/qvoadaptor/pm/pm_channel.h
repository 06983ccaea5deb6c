// The handed-over listener: connections the Proxy Manager accepted and passes over the
// PM channel (a Unix-domain socket pair) as descriptors, plus the heartbeat task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "server/net.h"

namespace qvo {

// Time between two heartbeat events on the PM channel.
inline constexpr std::chrono::seconds PM_HEARTBEAT_INTERVAL{10};

class QvoListener {
public:
    // Reads PM_ACCEPTED_SOCKET_FD, opens the channel and starts the heartbeat task on ex.
    static std::pair<std::shared_ptr<QvoListener>, error_code> NewQvoListener(asio::any_io_executor ex);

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

    virtual ~QvoListener();

    QvoListener(const QvoListener &) = delete;
    QvoListener &operator=(const QvoListener &) = delete;

protected:
    QvoListener() = default;
};

}  // namespace qvo
