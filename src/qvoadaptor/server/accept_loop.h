// The one accept loop of every listener: the HTTPS side's (each worker's own port, or the
// connections the Proxy Manager hands over) and the metrics listener's.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "errors.h"
#include "server/net.h"

namespace qvo {

// Waits for the next connection into sock; peer gets the peer's address when the accept
// tells it (an acceptor does; a handed-over socket is asked for it later).
using AcceptNext =
    std::function<asio::awaitable<error_code>(tcp::socket &sock, std::optional<tcp::endpoint> &peer)>;

struct AcceptLoop {
    std::string tag;                                        // the log's, "[http]"
    std::function<asio::any_io_executor()> socketExecutor;  // where each connection will run
    AcceptNext next;
    std::function<bool()> stopped;  // asked after each accept: the listener is being closed
    std::function<void(tcp::socket, std::optional<tcp::endpoint>)> take;
};

// Accepts connections one after the other and gives each to take, until stopped() or an
// accept error that does not pass by itself. One that does (descriptors or memory run out
// for a moment, a peer gave up while queued) is logged and pauses the loop, 5 ms doubled on
// each such error in a row up to a second. Gives the error that ended the loop; none when
// it was stopped. loop must outlive the coroutine: callers keep it in a named variable (g++ 12
// destroys a temporary inside a co_await twice).
asio::awaitable<error_code> runAcceptLoop(AcceptLoop &loop);

// AcceptLoop::next for a listening socket.
AcceptNext acceptFrom(tcp::acceptor &acceptor);

}  // namespace qvo
