// The Proxy Manager's reply to StartSSL, read from a real socket whose peer sent the input
// and closed: a reply is taken exactly when it is whole, well-formed and within the bound,
// and its fields and contents are the bytes sent.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "session/pm_handshake.h"

namespace {

namespace asio = qvo::asio;

void check(bool ok) {
    if (!ok) std::abort();
}

std::uint32_t be32(const std::uint8_t *p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static asio::io_context ioc;
    int sv[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    // What does not fit the socket's buffer is not sent; the checks use what was.
    const ssize_t sent = size == 0 ? 0 : ::send(sv[1], data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    check(sent >= 0 || errno == EAGAIN);
    const std::size_t n = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    ::shutdown(sv[1], SHUT_WR);

    qvo::tcp::socket sock(ioc);
    sock.assign(qvo::tcp::v4(), sv[0]);
    std::optional<std::pair<qvo::error_code, qvo::Message>> got;
    asio::co_spawn(ioc, qvo::voredRecvReply(sock),
                   [&](std::exception_ptr e, std::pair<qvo::error_code, qvo::Message> r) {
                       check(!e);
                       got = std::move(r);
                   });
    ioc.restart();
    ioc.run();
    ::close(sv[1]);
    check(got.has_value());
    const auto &[ec, msg] = *got;

    const bool whole = n >= 12 && data[0] == 'T' && data[1] == 'P' && be32(&data[8]) >= 12 &&
                       be32(&data[8]) - 12 <= qvo::voredReplyLimit && n >= be32(&data[8]);
    check(!ec == whole);
    if (ec) return 0;
    check(msg.Type == 'P' && msg.Opcode == data[2] && msg.Val == data[3] && msg.Id == be32(&data[4]));
    check(msg.Contents.size() == be32(&data[8]) - 12);
    check(msg.Contents.empty() || std::memcmp(msg.Contents.data(), data + 12, msg.Contents.size()) == 0);
    return 0;
}
