/*
 * Runs the accept loop that every listener shares: runAcceptLoop pulls each socket through the
 * loop's next function and hands the accepted ones to take. It retries passing errors after a
 * growing pause. acceptFrom builds next for a listening acceptor.
 */
#include "server/accept_loop.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "log.h"

namespace qvo {
namespace {

// Accept errors that pass by themselves: pause and go on.
bool temporaryAcceptError(const error_code &ec) {
    namespace errc = boost::system::errc;
    for (auto e : {errc::too_many_files_open, errc::too_many_files_open_in_system, errc::no_buffer_space,
                   errc::not_enough_memory, errc::connection_aborted, errc::interrupted,
                   errc::resource_unavailable_try_again, errc::timed_out, errc::connection_reset,
                   errc::protocol_error})
        if (ec == e) return true;
    return false;
}

}  // namespace

asio::awaitable<error_code> runAcceptLoop(AcceptLoop &loop) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::chrono::milliseconds backoff{0};
    for (;;) {
        tcp::socket sock(loop.socketExecutor());
        std::optional<tcp::endpoint> peer;
        const error_code ec = co_await loop.next(sock, peer);
        // Checked before the error, so an accept cancelled by closing the listener ends the loop
        // quietly instead of being logged or returned as a failure.
        if (loop.stopped()) co_return error_code{};
        if (!ec) {
            backoff = std::chrono::milliseconds(0);
            loop.take(std::move(sock), peer);
            continue;
        }
        if (!temporaryAcceptError(ec)) co_return ec;
        // The pause goes 5, 10, 20 … 640 ms, then stays at 1000 ms; any successful accept resets
        // it to zero.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logln(LtError, loop.tag + " accept error:", ec, "- retrying in", backoff.count(), "ms");
        pause.expires_after(backoff);
        co_await pause.async_wait(asTuple);
    }
}

AcceptNext acceptFrom(tcp::acceptor &acceptor) {
    return [&acceptor](tcp::socket &sock, std::optional<tcp::endpoint> &peer) -> asio::awaitable<error_code> {
        // peer is engaged before the accept so that async_accept can write the remote endpoint
        // straight into it.
        peer.emplace();
        auto [ec] = co_await acceptor.async_accept(sock, *peer, asTuple);
        co_return ec;
    };
}

}  // namespace qvo
