// The handed-over listener: connections the Proxy Manager accepted and passes over the
// PM channel (a Unix-domain socket pair) as descriptors, plus the heartbeat task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "net.h"

namespace qvo {

class QvoListener {
public:
    // Reads PM_ACCEPTED_SOCKET_FD, opens the channel and starts the heartbeat task on ex.
    static std::pair<std::shared_ptr<QvoListener>, error_code> NewQvoListener(asio::any_io_executor ex);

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
