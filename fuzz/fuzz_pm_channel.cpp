// Messages on the PM channel, sent by a peer through a real socket pair: data of any
// length with none, one or several descriptors of any kind, in one or two control
// messages. Accept is called until it fails; a connection it gives must be a TCP socket,
// and no received descriptor may stay open afterwards.
//
// Each message is one byte h, then (h & 7) data bytes: h >> 3 & 3 picks the kind of
// descriptor passed (none, TCP socket, Unix socket, /dev/null), h >> 5 & 3 how many,
// h & 0x80 spreads them over two control messages.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "pm/pm_channel.h"

namespace {

namespace asio = qvo::asio;

void check(bool ok) {
    if (!ok) std::abort();
}

int lowestFreeFd() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    check(fd >= 0);
    ::close(fd);
    return fd;
}

int makeFd(int kind) {
    switch (kind) {
        case 1: return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        case 2: {
            int sv[2];
            check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
            ::close(sv[1]);
            return sv[0];
        }
        default: return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

// Sends one message; false when the channel's buffer is full.
bool sendMessage(int sock, const std::uint8_t *data, std::size_t len, int kind, int count, bool split) {
    std::vector<int> fds;
    for (int i = 0; kind != 0 && i < count; ++i) fds.push_back(makeFd(kind));
    for (int fd : fds) check(fd >= 0);
    std::uint8_t dummy = 0;
    iovec iov{len ? const_cast<std::uint8_t *>(data) : &dummy, len ? len : 1};
    alignas(cmsghdr) unsigned char oob[2 * CMSG_SPACE(3 * sizeof(int))]{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        msg.msg_control = oob;
        const std::size_t first = split && fds.size() > 1 ? 1 : fds.size();
        cmsghdr *c = reinterpret_cast<cmsghdr *>(oob);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(first * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds.data(), first * sizeof(int));
        std::size_t used = CMSG_SPACE(first * sizeof(int));
        if (first < fds.size()) {
            cmsghdr *d = reinterpret_cast<cmsghdr *>(oob + used);
            d->cmsg_level = SOL_SOCKET;
            d->cmsg_type = SCM_RIGHTS;
            d->cmsg_len = CMSG_LEN((fds.size() - first) * sizeof(int));
            std::memcpy(CMSG_DATA(d), fds.data() + first, (fds.size() - first) * sizeof(int));
            used += CMSG_SPACE((fds.size() - first) * sizeof(int));
        }
        msg.msg_controllen = used;
    }
    const bool sent = ::sendmsg(sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
    for (int fd : fds) ::close(fd);  // in flight now, or never sent
    return sent;
}

// Accept after Accept until one fails or more came than were sent. Plain completion
// handlers: the run is driven from outside any coroutine.
struct Acceptor {
    asio::io_context &ioc;
    std::shared_ptr<qvo::QvoListener> listener;
    int left;
    bool ended = false;
    int accepted = 0;
    std::optional<qvo::tcp::socket> conn{};

    void next() {
        if (left-- < 0) {
            ended = true;
            return;
        }
        conn.emplace(ioc);
        asio::co_spawn(ioc, listener->Accept(*conn), [this](std::exception_ptr e, qvo::error_code ec) {
            check(!e);
            if (ec) {
                ended = true;
                return;
            }
            check(conn->is_open() && conn->local_endpoint().protocol() == qvo::tcp::v4());
            ++accepted;
            conn.reset();
            next();
        });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const int freeBefore = lowestFreeFd();
    int sv[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    int sent = 0;
    for (std::size_t i = 0; i < size && sent < 64; ++sent) {
        const std::uint8_t h = data[i++];
        const std::size_t len = std::min<std::size_t>(h & 7, size - i);
        // A message without data bytes carries one, so that its descriptors travel at all.
        if (!sendMessage(sv[1], data + i, len, h >> 3 & 3, h >> 5 & 3, h & 0x80)) break;
        i += len;
    }
    ::shutdown(sv[1], SHUT_WR);

    {
        asio::io_context ioc;
        auto listener = qvo::QvoListener::open(ioc.get_executor(), sv[0], std::chrono::hours(1));
        Acceptor acc{ioc, listener, sent};
        acc.next();
        while (!acc.ended && ioc.run_one() > 0) {
        }
        check(acc.ended && acc.accepted <= sent);
        listener->Close();
    }
    ::close(sv[1]);
    // Every descriptor received, taken or not, is closed again.
    check(lowestFreeFd() == freeBefore);
    return 0;
}
