// The first exchange of a WebSocket session: the browser's proxy-socket request, answered
// in stand-alone mode by the adaptor, in PM mode by the Proxy Manager through StartSSL.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "server/net.h"
#include "session/ws_stream.h"

namespace qvo {

// Most content bytes accepted after a reply header from the Proxy Manager. The proxy-socket
// reply is bounded by the Proxy Manager's own contract; the StartSSL reply, whose contents
// are ignored, gets the same bound so that no announced length makes us allocate more.
inline constexpr std::uint32_t voredReplyLimit = 1048576;

// The whole exchange with the Proxy Manager (StartSSL through the relayed reply) must end
// within this time; a silent Proxy Manager must not hold a session open forever.
inline constexpr std::chrono::seconds voredExchangeLimit{30};

// One parsed reply header and its contents.
struct Message {
    std::uint8_t Type = 0;    // second magic byte ('P')
    std::uint8_t Opcode = 0;  // status; voredSuccess on success
    std::uint8_t Val = 0;
    std::uint32_t Id = 0;
    Bytes Contents;  // exactly Len - 12 bytes
};

// Reads the browser's first message and answers it. No error: the browser has its answer
// and, in PM mode, sock is ready for the X11 traffic. Logs nothing, closes nothing.
asio::awaitable<error_code> handshake(WsStream &ws, tcp::socket &sock);
// handshake's answer to the browser's first message, read by the caller.
asio::awaitable<error_code> answerRequest(WsStream &ws, tcp::socket &sock, const Bytes &msg);

// True for a well-formed proxy-socket request: 'T','Q', opcode 18 and a Len equal to its size.
bool voredValidateRequest(std::span<const std::uint8_t> b);

// The stand-alone answer to a proxy-socket request: success, the request's id, one content byte.
Bytes voredFakeProxySocketReply(std::span<const std::uint8_t> req);

// StartSSL on pm, then req through TLS with the Proxy Manager (which must present the node
// certificate, the first one in the SessionOptions' cert file, read at the first call); gives the Proxy
// Manager's reply. Afterwards pm carries plain bytes again, from the byte after the reply.
// Past limit the exchange fails with AdaptorErr::VoredTimeout and pm is shut down.
asio::awaitable<std::pair<error_code, Bytes>> voredShake(
    tcp::socket &pm, std::span<const std::uint8_t> req,
    std::chrono::steady_clock::duration limit = voredExchangeLimit);

// Reads one reply (header and contents) from r.
asio::awaitable<std::pair<error_code, Message>> voredRecvReply(tcp::socket &r);

}  // namespace qvo
