/*
 * Turns the PM channel socket into a source of accepted TCP connections and a sink for heartbeat
 * events. The constructor checks the inherited descriptor and makes a close-on-exec duplicate for
 * reader_. Accept calls getFD, which repeats receiveHandover on reader_, waiting for readability
 * on EAGAIN, and hands the received descriptor to toConnection. heartbeat, spawned by open, holds
 * a shared_ptr and each interval writes a header through writeEvent, which gets its own duplicate
 * from dupForWrite under mu_. Close, guarded by mu_ and closed_, shuts down and closes fd_; a
 * failed heartbeat write or a handover of the wrong length calls it.
 */
#include "pm/pm_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors.h"
#include "log.h"
#include "pmsg.h"

namespace qvo {
namespace {

// A handover is accepted only as a 6-byte payload whose control data holds one int descriptor;
// oobSpace is the aligned control size for one int.
constexpr std::size_t ballastLen = 6;
constexpr std::size_t oobSpace = CMSG_SPACE(sizeof(int));

// An optional sign, then decimal digits, nothing else; 64 bits.
std::pair<error_code, long long> parseFdVar(std::string_view s) {
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return {AdaptorErr::FdVarSyntax, 0};
    // Parsed with its sign so that the most negative value is representable.
    std::string text = negative ? "-" : "";
    text.append(digits);
    long long v = 0;
    // Traces: "+7" gives 7; "-9223372036854775808" parses; "9223372036854775808" gives FdVarRange;
    // "" and "1a" give FdVarSyntax before reaching here.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) return {AdaptorErr::FdVarRange, 0};
    if (ec != std::errc{} || end != text.data() + text.size()) return {AdaptorErr::FdVarSyntax, 0};
    return {{}, v};
}

// Reads errno at the call, so it must come right after the failing system call and before any
// other call that could change errno.
error_code lastError() { return {errno, boost::system::system_category()}; }

// Closes every descriptor carried by the control data of a message we do not take.
void closeReceived(msghdr &msg, const cmsghdr *keep) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // A truncated message may claim more than arrived.
        auto *end = reinterpret_cast<const unsigned char *>(msg.msg_control) + msg.msg_controllen;
        const unsigned char *data = CMSG_DATA(c);
        // The count is bounded by both cmsg_len and the end of the filled control buffer, so a
        // truncated message cannot make the loop read past what arrived.
        std::size_t have =
            std::min<std::size_t>(c->cmsg_len - CMSG_LEN(0), static_cast<std::size_t>(end - data));
        // Starts at 1 for the kept message because the caller has taken its first descriptor. The
        // bound reads only whole ints: with 8 bytes and 4-byte ints, indexes 0 and 1 are closed.
        for (std::size_t i = (c == keep ? 1 : 0); (i + 1) * sizeof(int) <= have; ++i) {
            int fd;
            std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
            ::close(fd);
        }
    }
}

// One receive of a handover, outside any coroutine frame so that the control buffer has
// its proper alignment. Descriptors that arrive in a message not taken are closed here.
struct Handover {
    // The outcome of one recvmsg, in plain values that getFD can inspect after this function's
    // buffers are gone.
    ssize_t n = 0;
    int err = 0;  // errno of a failed receive
    std::size_t oobn = 0;
    bool rights = false;  // the first control message is SOL_SOCKET / SCM_RIGHTS
    int level = 0, type = 0;
    int fd = -1;  // the descriptor handed over, when n is 6, oobn complete and rights
};

Handover receiveHandover(int channel) {
    Handover h;
    std::array<std::uint8_t, ballastLen> ballast{};
    alignas(cmsghdr) unsigned char oob[oobSpace]{};
    iovec iov{ballast.data(), ballast.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = oob;
    msg.msg_controllen = sizeof oob;
    // MSG_DONTWAIT makes this call return EAGAIN instead of blocking. MSG_CMSG_CLOEXEC marks
    // received descriptors close-on-exec from the moment they arrive.
    h.n = ::recvmsg(channel, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (h.n < 0) {
        h.err = errno;
        return h;
    }
    h.oobn = msg.msg_controllen;
    // Only a full 6-byte payload with room for a whole control message is examined; anything else
    // has all its descriptors closed below.
    if (static_cast<std::size_t>(h.n) == ballastLen && h.oobn >= oobSpace) {
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        h.level = c->cmsg_level;
        h.type = c->cmsg_type;
        h.rights = h.level == SOL_SOCKET && h.type == SCM_RIGHTS;
        if (h.rights) {
            std::memcpy(&h.fd, CMSG_DATA(c), sizeof h.fd);
            // Any descriptors past the first in the same message are closed; only the first is
            // kept.
            closeReceived(msg, c);
            return h;
        }
    }
    closeReceived(msg, nullptr);
    return h;
}

// The connection gets a duplicate of its own; the received descriptor is closed here
// whatever happens.
error_code toConnection(int received, tcp::socket &out) {
    // The received descriptor is closed here on every path, so the caller never closes it. If the
    // descriptor is not an AF_INET or AF_INET6 stream socket (a Unix socket, say), the duplicate
    // is closed and the error returned.
    int fd = ::fcntl(received, F_DUPFD_CLOEXEC, 0);
    error_code ec;
    if (fd < 0) ec = lastError();
    ::close(received);
    if (ec) return ec;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    int type = 0;
    socklen_t tl = sizeof type;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0) {
        ec = lastError();
    } else if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
        ec = asio::error::address_family_not_supported;
    } else if (type != SOCK_STREAM) {
        ec = {EPROTOTYPE, boost::system::system_category()};
    } else {
        // The protocol is taken from the socket's own family so that asio handles an IPv6
        // connection as IPv6.
        out.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    }
    if (ec) ::close(fd);
    return ec;
}

}  // namespace

// A negative number, one above INT_MAX or one naming no open descriptor sets openErr_ and closed_
// and leaves fd_ at -1, so Close never acts on it.
QvoListener::QvoListener(Key, asio::any_io_executor ex, long long fd,
                         std::chrono::steady_clock::duration interval)
    : ex_(std::move(ex)), interval_(interval) {
    // Only a number naming an open descriptor is ever used, so that a stale number
    // can never shut down or close a descriptor that is not the channel.
    if (fd < 0 || fd > INT_MAX || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) {
        openErr_ = asio::error::bad_descriptor;
        closed_ = true;
        return;
    }
    fd_ = static_cast<int>(fd);
    int fl = ::fcntl(fd_, F_GETFL);
    // Clears O_NONBLOCK on the channel; the receives and sends here pass MSG_DONTWAIT on each call
    // instead.
    if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
    int r = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    // If the duplicate fails, reader_ stays empty and openErr_ is set, while closed_ stays false
    // so that Close still shuts down and closes fd_.
    if (r < 0) {
        openErr_ = lastError();
        return;
    }
    error_code ec;
    reader_.emplace(ex_);
    reader_->assign(r, ec);
    if (ec) {
        ::close(r);
        reader_.reset();
        openErr_ = ec;
    }
}

QvoListener::~QvoListener() { Close(); }

// An unset or empty variable gives NotLaunchedByPM, and a malformed number gives the parse error.
// Any parsed number goes to open, even one that names no descriptor.
std::pair<error_code, std::shared_ptr<QvoListener>> QvoListener::NewQvoListener(asio::any_io_executor ex) {
    logTrace();
    const char *v = std::getenv("PM_ACCEPTED_SOCKET_FD");
    if (!v || !*v) return {AdaptorErr::NotLaunchedByPM, nullptr};
    auto [err, fd] = parseFdVar(v);
    if (err) return {err, nullptr};
    return {{}, open(std::move(ex), fd, PM_HEARTBEAT_INTERVAL)};
}

std::shared_ptr<QvoListener> QvoListener::open(asio::any_io_executor ex, long long fd,
                                               std::chrono::steady_clock::duration interval) {
    // Key is private, so this is the one place outside the class that can build a listener, and it
    // always has a shared owner for heartbeat.
    auto l = std::make_shared<QvoListener>(Key{}, ex, fd, interval);
    asio::co_spawn(ex, heartbeat(l), [](std::exception_ptr e) {
        if (e) logPanic("[heartbeat]", e);
    });
    return l;
}

asio::awaitable<error_code> QvoListener::Accept(tcp::socket &out) {
    logln(LtTrace, "[accept]", "Start Accept");
    auto [err, fd] = co_await getFD();
    if (err) {
        logln(LtError, "[accept]", "getfd error:", err);
        co_return err;
    }
    error_code cerr = toConnection(fd, out);
    if (cerr) {
        // I/O errors name the descriptor they happened on.
        logln(LtError, "[accept]", "conn error:", "file vored handoff:", cerr);
        co_return cerr;
    }
    logln(LtDebug, "[accept]", "  returning conn");
    co_return error_code{};
}

void QvoListener::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

error_code QvoListener::Close() {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    shutdown();
    error_code ec;
    if (::close(fd_) != 0) ec = lastError();
    return ec;
}

// Without reader_, returns openErr_ if set, else ZeroLengthRead; the second case is what every
// call sees after a bad-length handover. EINTR, ENFILE, EMFILE and ETIMEDOUT retry at once; other
// errors are returned.
asio::awaitable<std::pair<error_code, int>> QvoListener::getFD() {
    if (!reader_) {
        if (openErr_) {
            logln(LtWarn, "[listen]", "recvmsg error", openErr_);
            co_return std::pair{openErr_, -1};
        }
        co_return std::pair{AdaptorErr::ZeroLengthRead, -1};
    }
    for (;;) {
        Handover h = receiveHandover(reader_->native_handle());
        if (h.n < 0) {
            if (h.err == EAGAIN || h.err == EWOULDBLOCK) {
                auto [wec] = co_await reader_->async_wait(asio::posix::descriptor_base::wait_read, asTuple);
                if (wec) {
                    logln(LtWarn, "[listen]", "recvmsg error", wec);
                    co_return std::pair{wec, -1};
                }
                continue;
            }
            if (h.err == EINTR || h.err == ENFILE || h.err == EMFILE || h.err == ETIMEDOUT) continue;
            error_code ec{h.err, boost::system::system_category()};
            logln(LtWarn, "[listen]", "recvmsg error", ec);
            co_return std::pair{ec, -1};
        }
        // A message of the right size with the wrong control type is refused with UnexpectedFlags,
        // but the channel stays open for the next handover.
        if (static_cast<std::size_t>(h.n) == ballastLen && h.oobn >= oobSpace) {
            if (h.rights) co_return std::pair{error_code{}, h.fd};
            logf(LtWarn, "%s unexpected flags level %X type %X\n", "[listen]", static_cast<unsigned>(h.level),
                 static_cast<unsigned>(h.type));
            co_return std::pair{AdaptorErr::UnexpectedFlags, -1};
        }
        // A message of the wrong length ends the channel: Close, and with reader_ gone every later
        // call returns ZeroLengthRead.
        Close();
        reader_.reset();
        // No payload and no control data is the peer's orderly close of the channel.
        if (h.n == 0 && h.oobn == 0) co_return std::pair{AdaptorErr::ZeroLengthRead, -1};
        logf(LtWarn, "%s msglen %d oob %d\n", "[listen]", static_cast<int>(h.n), static_cast<int>(h.oobn));
        co_return std::pair{AdaptorErr::UnexpectedLength, -1};
    }
}

// The lock is held across the check and the dup so that Close cannot close fd_ in between. The
// duplicate stays usable after a later Close.
std::pair<error_code, int> QvoListener::dupForWrite() {
    std::lock_guard lock(mu_);
    if (closed_) return {openErr_ ? openErr_ : error_code(asio::error::bad_descriptor), -1};
    int d = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return {lastError(), -1};
    return {{}, d};
}

// w owns d from assign on and closes it when the coroutine returns. A partial send advances the
// span, and EAGAIN waits for writability before trying again.
asio::awaitable<error_code> QvoListener::writeEvent(std::span<const std::uint8_t> ev) {
    auto [err, d] = dupForWrite();
    if (err) co_return err;
    asio::posix::stream_descriptor w(ex_);
    error_code ec;
    w.assign(d, ec);
    if (ec) {
        ::close(d);
        co_return ec;
    }
    while (!ev.empty()) {
        ssize_t n = ::send(d, ev.data(), ev.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            ev = ev.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return lastError();
        auto [wec] = co_await w.async_wait(asio::posix::descriptor_base::wait_write, asTuple);
        if (wec) co_return wec;
    }
    co_return error_code{};
}

// next advances from a fixed start rather than from the wake time, so a slow write does not shift
// the schedule. With a 10 s interval, a write taking 2 s still leaves the next tick at 20 s. A
// tick already past fires at once.
asio::awaitable<void> QvoListener::heartbeat(std::shared_ptr<QvoListener> self) {
    asio::steady_timer ticker(self->ex_);
    auto next = std::chrono::steady_clock::now();
    std::uint32_t counter = 0;
    for (;;) {
        next += self->interval_;
        ticker.expires_at(next);
        auto [tec] = co_await ticker.async_wait(asTuple);
        if (tec) co_return;
        logTrace();
        // The first event carries 1, and the count wraps after 2^32 events.
        ++counter;
        std::array<std::uint8_t, node::kPmsgHdrSize> ev{};
        node::PMsgHdr{{node::kPmsgMagic0, node::kPmsgEvent},
                      node::PEvtInternalHeartbeat,
                      0,
                      counter,
                      std::uint32_t{node::kPmsgHdrSize}}
            .encode(ev);
        error_code ec = co_await self->writeEvent(ev);
        if (ec) {
            logln(LtError, "[heartbeat]", "write socketpair:", ec);
            // After a failed write the channel is closed, whose shutdown wakes a receive waiting
            // in Accept. The task ends and releases its share of the listener.
            self->Close();
            co_return;
        }
    }
}

}  // namespace qvo
