/*
 * Takes a PROXY header off a freshly accepted socket in a loop where parseProxyHeader says how
 * many bytes it needs, so no byte past the header is consumed. Every failure goes through one
 * local lambda that counts and logs it. A whole header is counted as Local or Ok. The peer it
 * stands for is returned: the header's source with its address unmapped, or the accepted peer
 * itself.
 */
#include "server/proxy_read.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "counters.h"
#include "log.h"
#include "log_text.h"
#include "server/proxy_header.h"

namespace qvo {

asio::awaitable<std::optional<ProxiedPeer>> readProxyHeader(tcp::socket &sock, const tcp::endpoint &peer) {
    std::array<std::uint8_t, proxyHeaderMax> buf;
    std::size_t have = 0;
    const auto refuse = [&](std::string_view why) {
        // Timeout is told apart from refusal only by sock being closed, which is how the caller's
        // deadline shows up here.
        counters::proxyHeader(sock.is_open() ? counters::ProxyHeaderOutcome::Refused
                                             : counters::ProxyHeaderOutcome::Timeout);
        const std::string_view got(reinterpret_cast<const char *>(buf.data()), have);
        logln(LtInfo, "[http] PROXY header from", endpointText(peer), "refused:", std::string(why) + ";",
              "received", "\"" + logSafe(got) + "\"");
    };
    // parsed.size is the total number of bytes to hold before parsing again, so each read asks for
    // size - have.
    ProxyParse parsed = parseProxyHeader({});
    // Each read asks for no more than the header's least length: what follows it stays in
    // the socket.
    while (parsed.state == ProxyParse::State::More) {
        auto [ec, n] =
            co_await sock.async_read_some(asio::buffer(buf.data() + have, parsed.size - have), asTuple);
        have += n;
        // A cancelled read with sock still open is the server's shutdown: closed without counting
        // or logging.
        if (ec == asio::error::operation_aborted && sock.is_open()) co_return std::nullopt;
        // End of stream before any byte is a connect-only check and is left unlogged.
        if (ec == asio::error::eof && have == 0) co_return std::nullopt;
        if (ec) {
            refuse(!sock.is_open()          ? "timed out"
                   : ec == asio::error::eof ? "connection closed"
                                            : ec.message());
            co_return std::nullopt;
        }
        parsed = parseProxyHeader({buf.data(), have});
    }
    if (parsed.state == ProxyParse::State::Bad) {
        refuse(parsed.reason);
        co_return std::nullopt;
    }
    const ProxyHeader &h = parsed.header;
    counters::proxyHeader(h.keepPeer() ? counters::ProxyHeaderOutcome::Local
                                       : counters::ProxyHeaderOutcome::Ok);
    if (h.keepPeer()) co_return ProxiedPeer{peer, true};
    const tcp::endpoint source{unmapped(h.source.address()), h.source.port()};
    logln(LtDebug, "[http] PROXY header from", endpointText(peer), "names", endpointText(source));
    co_return ProxiedPeer{source, false};
}

}  // namespace qvo
