// The PROXY protocol header (version 1, text, and version 2, binary) that a load balancer in
// front of the adaptor's own port sends before the TLS handshake, naming the browser's
// address. Only connections from -trustedproxies addresses are read for one. No I/O here.
//
// The parser is given every byte read so far, from the connection's first, and answers:
//   More: the header is not complete; it is at least `size` bytes long (those given
//         included), so the caller may take up to `size` bytes in all without taking a byte
//         of what follows the header (the TLS ClientHello);
//   Done: the header is the first `size` bytes; `header` says what it names;
//   Bad:  no acceptable header (none at all, malformed, or too long); `reason` is a fixed
//         text for the log line, and the connection is to be closed.
// A header that stops coming is only noticed by the caller's time-out (-conntimeout).
//
// Reading it from a socket, either way:
//   - exact reads: start with size = parseProxyHeader({}).size; read exactly size - have more
//     bytes (looping over short reads), parse everything read so far, and go on while the
//     answer is More. On Done every byte read is the header's (size == have), and the next
//     read of the socket gives the ClientHello's first byte.
//   - MSG_PEEK: peek at what has come (up to proxyHeaderMax bytes) and parse it; on Done,
//     read (consume) exactly `size` bytes; on More, wait until the socket holds at least
//     `size` bytes (SO_RCVLOWAT = size makes it readable only then) and peek again.
// Either way no buffer beyond proxyHeaderMax bytes is needed: `size` never exceeds it.
//
// Version 1 is one line of at most 107 bytes, CRLF included, in the form
//   "PROXY TCP4 <src> <dst> <srcport> <dstport>\r\n" (TCP6 alike) or "PROXY UNKNOWN ...\r\n":
// single blanks, dotted-quad IPv4 (no leading zeros) for TCP4, IPv6 text for TCP6 (no zone),
// decimal ports 0 to 65535 without sign or leading zeros.
// Version 2 is the 16-byte head (signature, version 2 and command, family and transport,
// length) and then `length` bytes of addresses and TLVs. We take at most proxyV2BodyMax
// bytes after the head: what a balancer adds (TLVs naming the protocol, the TLS details or
// a connection id) is a few hundred bytes at most. Of PROXY over TCP4/TCP6 the addresses are
// read and the TLVs after them walked to check that they fill the block exactly; their
// contents are ignored. Of LOCAL, and of PROXY with UNSPEC or UNIX, the block is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "server/net.h"

namespace qvo {

inline constexpr std::size_t proxyV1Max = 107;
inline constexpr std::size_t proxyV2BodyMax = 1024;
inline constexpr std::size_t proxyHeaderMax = 16 + proxyV2BodyMax;

enum class ProxyCommand : std::uint8_t { Local, Proxy };
// Version 1's UNKNOWN is Unspec.
enum class ProxyFamily : std::uint8_t { Unspec, Tcp4, Tcp6, Unix };

struct ProxyHeader {
    unsigned version = 0;  // 1 or 2
    ProxyCommand command = ProxyCommand::Proxy;
    ProxyFamily family = ProxyFamily::Unspec;
    // The browser's end and the balancer's end it connected to; set when !keepPeer().
    tcp::endpoint source;
    tcp::endpoint destination;

    // The header names no TCP peer (LOCAL: the balancer's own connection, such as a health
    // check; UNKNOWN, UNSPEC, UNIX): the connection's own peer address stands.
    bool keepPeer() const {
        return command == ProxyCommand::Local || (family != ProxyFamily::Tcp4 && family != ProxyFamily::Tcp6);
    }

    friend bool operator==(const ProxyHeader &, const ProxyHeader &) = default;
};

struct ProxyParse {
    enum class State : std::uint8_t { More, Done, Bad };
    State state = State::More;
    std::size_t size = 0;     // More: the least length the header can have; Done: its length
    ProxyHeader header;       // Done
    std::string_view reason;  // Bad: a fixed text

    friend bool operator==(const ProxyParse &, const ProxyParse &) = default;
};

// Parses the header at the start of in, which holds the connection's bytes from its first.
// The answer depends only on the bytes given, and on none past a Done's size.
ProxyParse parseProxyHeader(std::span<const std::uint8_t> in);

}  // namespace qvo
