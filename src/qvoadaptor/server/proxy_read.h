// Taking the PROXY header (proxy_header.h) off a connection accepted on our own port, before
// the TLS handshake reads anything.
#pragma once

#include <optional>

#include "server/net.h"

namespace qvo {

// What a PROXY header made of the peer.
struct ProxiedPeer {
    tcp::endpoint address;  // stands for the peer from then on
    // The header named no source (a balancer's own health check, UNKNOWN, UNSPEC, UNIX):
    // address is the balancer's own, and the bytes that follow are the browser's alone.
    bool balancerItself = false;
};

// Reads the header that begins sock's stream and exactly its bytes, so that the TLS stream's
// first read gets the ClientHello. Gives the address that stands for the peer from then on:
// the header's source, or peer itself when the header names none.
// Nothing when the connection is to be closed unanswered: the header is missing, malformed or
// too long, or the stream ends or fails before it is whole, or the caller's deadline closes
// sock first. Each is logged in one line, save a stream that ends before its first byte (a
// balancer's connect-only check, as unremarked as it is without PROXY headers) and a read
// cancelled with sock left open (the server's shutdown).
asio::awaitable<std::optional<ProxiedPeer>> readProxyHeader(tcp::socket &sock, const tcp::endpoint &peer);

}  // namespace qvo
