// The metrics listener (-metrics host:port): plain HTTP on a socket of its own, never the
// HTTPS port. "/metrics" gives the exposition, "/healthz" 200 "ok" while serving and 503
// "draining" from the first termination signal on, so that a balancer stops sending before
// the HTTPS listener closes; any other path 404. Its traffic is counted nowhere.
//
// It runs on the main context, which runs until the exit sequence has ended, and is closed
// when the process exits: the draining answer lasts while open sessions run to their end.
//
// It serves at most kMetricsConnectionsMax connections at once, each exchange within 10
// seconds; further ones wait in the listen queue until one ends. So the descriptors that idle
// or slow clients of this port can take are few, and never those the HTTPS side needs.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/net.h"

namespace qvo {

inline constexpr std::size_t kMetricsConnectionsMax = 16;

class MetricsServer {
public:
    // Listens on address (see checkMetricsAddress); on failure, the error's text and no server.
    static std::pair<std::string, std::unique_ptr<MetricsServer>> open(asio::io_context &ioc,
                                                                       std::string_view address);
    // Accepts and answers on the context given to open.
    void start();

private:
    explicit MetricsServer(asio::io_context &ioc)
        : acceptor_(ioc), slotFree_(ioc, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> acceptLoop();

    tcp::acceptor acceptor_;
    std::size_t open_ = 0;         // connections being served
    asio::steady_timer slotFree_;  // cancelled when one of them ends
};

// What -metrics takes: host:port, the host a name or an address (IPv6 in brackets), the
// port a number up to 65535. The error's text when address is not one.
std::optional<std::string> checkMetricsAddress(std::string_view address);

}  // namespace qvo
