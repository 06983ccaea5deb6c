// The "/qvo12" WebSocket endpoint: a browser session bridged to the X11 proxy.
#pragma once

#include <atomic>
#include <cstdint>

#include "server/exchange.h"
#include "wait_group.h"

namespace qvo {

// Requests to "/qvo12" so far; the new value numbers a session.
extern std::atomic<std::uint64_t> websockNum;
// Running session and proxy-to-browser tasks; the exit sequence waits for zero.
WaitGroup &webSockGroup();

// The "/qvo12" handler: checks the upgrade, takes the connection over as a WebSocket and
// bridges it to the user's X11 proxy until either side ends the session.
asio::awaitable<Reply> bridgeWebSocket(Exchange &ex);

}  // namespace qvo
