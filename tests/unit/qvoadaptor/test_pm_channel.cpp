// The handed-over listener on a real socket pair, with real TCP connections handed over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <future>
#include <iterator>
#include <thread>

#include "errors.h"
#include "log.h"
#include "pm/pm_channel.h"
#include "pm_test_support.h"
#include "pmsg.h"

namespace qvo {
namespace {

using namespace std::chrono_literals;

// Sends data with the given descriptors attached, as the Proxy Manager hands one over.
void sendWithFds(int sock, const void *data, std::size_t n, const std::vector<int> &fds) {
    // iovec takes a non-const pointer even though sendmsg only reads the buffer, hence the
    // const_cast.
    iovec iov{const_cast<void *>(data), n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The buffer has room for up to four descriptors, and alignas keeps the header that
    // CMSG_FIRSTHDR returns properly aligned. msg_controllen is set for the actual count, so the
    // receiver sees exactly that many.
    alignas(cmsghdr) unsigned char ctl[CMSG_SPACE(4 * sizeof(int))]{};
    // With no descriptors no control block is attached at all, which is how the bare six-byte
    // handover case is built.
    if (fds.size() > 0) {
        msg.msg_control = ctl;
        msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::copy(fds.begin(), fds.end(), reinterpret_cast<int *>(CMSG_DATA(c)));
    }
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. ASSERT inside this
    // void helper only returns from the helper, not from the calling test.
    ASSERT_EQ(::sendmsg(sock, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(n));
}

// Reads exactly n bytes within the time-out.
std::vector<std::uint8_t> readBytes(int fd, std::size_t n, int timeoutMs = 10000) {
    std::vector<std::uint8_t> out;
    // Stops early on a poll timeout, an error or the peer closing, so callers compare the returned
    // size with n. Each recv is capped at the bytes still wanted, so no more than n are read.
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) break;
        std::uint8_t buf[256];
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// True when the other end has closed: a read gives end of data within the time-out.
bool seesEnd(int fd) {
    pollfd p{fd, POLLIN, 0};
    // MSG_DONTWAIT keeps the one-byte read from blocking after poll. Data arriving instead of end
    // of stream gives false.
    if (::poll(&p, 1, 10000) != 1) return false;
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

// A connected loopback TCP pair: client() stays here, server() is handed over.
struct TcpPair {
    // Binding loopback with port 0 lets the kernel choose a free port, which getsockname reads
    // back. The connect completes against the listen backlog before accept4 takes it. The calls'
    // results are not checked.
    TcpPair() {
        int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof a;
        ::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(l, 1);
        ::getsockname(l, reinterpret_cast<sockaddr *>(&a), &al);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a);
        // The listening socket is closed once the single connection is accepted; only the two
        // connected ends stay.
        server = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(l);
    }
    ~TcpPair() {
        // A test may already have closed either end and set it to -1, so only live descriptors are
        // closed here.
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
    int client = -1;
    int server = -1;
};

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Trace level makes the listener log the lines that the tests search for. The pair gives
        // pm to the test, which plays the Proxy Manager, and adaptorEnd to the listener.
        setLogLevel(LtTrace);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        pm = sv[0];
        adaptorEnd = sv[1];
    }

    void TearDown() override {
        // Order matters: close and drop the listener, release the work guard so run can return,
        // stop io, then join the runner. pm is closed only if the test has not already closed it
        // and set it to -1.
        if (listener) listener->Close();
        listener.reset();
        work.reset();
        io.stop();
        if (runner.joinable()) runner.join();
        if (pm >= 0) ::close(pm);
        setLogLevel(LtInfo);
    }

    void start(std::chrono::steady_clock::duration interval = 1h) {
        // interval is the heartbeat period. The 1h default keeps heartbeats off the channel during
        // handover tests, and io runs on its own thread so the test thread can block on sockets.
        listener = QvoListener::open(io.get_executor(), adaptorEnd, interval);
        runner = std::thread([this] { io.run(); });
    }

    // Starts an Accept on the io thread.
    std::future<error_code> acceptAsync(tcp::socket &out) {
        // The promise is shared because the completion handler runs later on the io thread. keep
        // holds a reference to the listener until that handler has run. An exception from Accept
        // is reported as a fault error.
        auto p = std::make_shared<std::promise<error_code>>();
        auto f = p->get_future();
        asio::co_spawn(io, listener->Accept(out), [p, keep = listener](std::exception_ptr e, error_code ec) {
            if (e) ec = asio::error::fault;
            p->set_value(ec);
        });
        return f;
    }

    error_code acceptNow(tcp::socket &out) {
        auto f = acceptAsync(out);
        // Gives up after ten seconds and reports timed_out, so a hung Accept fails the test
        // instead of blocking it.
        if (f.wait_for(10s) != std::future_status::ready) return asio::error::timed_out;
        return f.get();
    }

    void expectWrongLength(std::size_t n, bool withFd);

    pmtest::LogCapture log;
    asio::io_context io;
    // Keeps io.run from returning while no work is queued; TearDown resets it before stopping io.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner;
    std::shared_ptr<QvoListener> listener;
    int pm = -1;
    int adaptorEnd = -1;
};

TEST_F(ListenerTest, HeartbeatsCountUpAndAFailedWriteClosesTheChannel) {
    // With a 20ms period, five heartbeats of 12 bytes each arrive. Each has a fixed four-byte
    // prefix, a big-endian counter starting at 1 at offset 4, and the length 12 at offset 8.
    start(20ms);
    auto got = readBytes(pm, 5 * 12);
    ASSERT_EQ(got.size(), 60u);
    for (std::uint32_t i = 0; i < 5; ++i) {
        const std::uint8_t *e = &got[i * 12];
        EXPECT_EQ(std::vector<std::uint8_t>(e, e + 4), (std::vector<std::uint8_t>{0x54, 0x45, 0xF1, 0x00}));
        EXPECT_EQ(node::get_be32(e + 4), i + 1);
        EXPECT_EQ(node::get_be32(e + 8), 12u);
    }
    ::close(pm);
    pm = -1;
    EXPECT_TRUE(log.waitFor("[heartbeat] write socketpair: Broken pipe\n")) << log.text();
    tcp::socket out(io);
    EXPECT_EQ(acceptNow(out), make_error_code(AdaptorErr::ZeroLengthRead));
}

TEST_F(ListenerTest, HandsOverAWorkingConnectionAndClosesTheReceivedDescriptor) {
    start();
    TcpPair tcp;
    sendWithFds(pm, "ballas", 6, {tcp.server});
    ::close(tcp.server);
    tcp.server = -1;
    // Taken after that close, so the set difference below holds exactly the descriptors that
    // Accept left open: only out's, which means the received descriptor was not kept beside it.
    auto before = pmtest::openFds();
    tcp::socket out(io);
    ASSERT_FALSE(acceptNow(out));
    ASSERT_TRUE(out.is_open());
    auto after = pmtest::openFds();
    std::set<int> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::inserter(added, added.end()));
    EXPECT_EQ(added, std::set<int>{out.native_handle()});

    // Bytes go both ways between out and the client end, showing the handed-over descriptor is the
    // same live connection.
    asio::write(out, asio::buffer("hello", 5));
    auto got = readBytes(tcp.client, 5);
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    ASSERT_EQ(::send(tcp.client, "back", 4, 0), 4);
    char buf[4];
    asio::read(out, asio::buffer(buf));
    EXPECT_EQ(std::string(buf, 4), "back");

    std::string t = log.text();
    EXPECT_NE(t.find(" [accept] Start Accept\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" [accept]   returning conn\n"), std::string::npos) << t;
    // The channel is still open for the next handover.
    pollfd p{pm, POLLIN, 0};
    // A zero result means no data and no hang-up on pm: the listener wrote nothing back and kept
    // the channel open.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

// A pipe end is refused with ENOTSOCK and out stays closed. The descriptor set returns to its
// earlier state, which shows the received descriptor was closed.
TEST_F(ListenerTest, ADescriptorThatIsNoTcpSocketIsRefusedAndClosed) {
    start();
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    sendWithFds(pm, "ballas", 6, {pipefd[0]});
    ::close(pipefd[0]);
    auto before = pmtest::openFds();
    tcp::socket out(io);
    EXPECT_EQ(acceptNow(out), error_code(ENOTSOCK, boost::system::system_category()));
    EXPECT_FALSE(out.is_open());
    EXPECT_EQ(pmtest::openFds(), before);
    std::string t = log.text();
    EXPECT_NE(t.find(" [accept] conn error: file vored handoff: " +
                     error_code(ENOTSOCK, boost::system::system_category()).message() + "\n"),
              std::string::npos)
        << t;
    // The pipe's last reader is gone; the channel is not.
    pollfd p{pipefd[1], POLLOUT, 0};
    // POLLERR on the write end shows that no reader of the pipe remains anywhere.
    ASSERT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & POLLERR);
    ::close(pipefd[1]);
    char b;
    // recv returning -1 rather than 0 shows adaptorEnd is still open and has sent nothing.
    EXPECT_EQ(::recv(pm, &b, 1, MSG_DONTWAIT), -1);
}

// A handover that is not 6 bytes with one descriptor ends the channel; a descriptor that
// came with it is closed.
void ListenerTest::expectWrongLength(std::size_t n, bool withFd) {
    start();
    TcpPair tcp;
    // The payload string is seven bytes, and n takes a prefix of it: 6 or 5 bytes.
    sendWithFds(pm, "ballast", n, withFd ? std::vector<int>{tcp.server} : std::vector<int>{});
    if (withFd) {
        ::close(tcp.server);
        tcp.server = -1;
    }
    auto before = pmtest::openFds();
    tcp::socket out(io);
    EXPECT_EQ(acceptNow(out), make_error_code(AdaptorErr::UnexpectedLength));
    auto after = pmtest::openFds();
    // std::includes checks that nothing opened during Accept stayed open, the received descriptor
    // included.
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()))
        << "a descriptor was left open";
    EXPECT_TRUE(seesEnd(pm));
    std::string t = log.text();
    // The log reports the control length received: one descriptor's CMSG_SPACE when one was sent,
    // otherwise 0.
    std::string oob = withFd ? std::to_string(CMSG_SPACE(sizeof(int))) : "0";
    EXPECT_NE(t.find(" [listen] msglen " + std::to_string(n) + " oob " + oob + "\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" [accept] getfd error: Unexpected message length, handle not transferred\n"),
              std::string::npos)
        << t;
    // The browser's connection was not served: its peer sees it closed.
    if (withFd) {
        // The connection's only server-side copy has been closed, so the client reads end of
        // stream.
        EXPECT_TRUE(seesEnd(tcp.client));
    }
}

TEST_F(ListenerTest, SixBytesWithoutADescriptor) { expectWrongLength(6, false); }
TEST_F(ListenerTest, FiveBytesWithADescriptor) { expectWrongLength(5, true); }

TEST_F(ListenerTest, OtherControlDataIsRefusedAndTheChannelStaysOpen) {
    // With credentials passing on, every message carries SCM_CREDENTIALS first.
    int on = 1;
    // With SO_PASSCRED on the receiving end, the kernel attaches SCM_CREDENTIALS control data even
    // though no descriptor was sent, so the listener sees control data of another type.
    ASSERT_EQ(::setsockopt(adaptorEnd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    start();
    sendWithFds(pm, "ballas", 6, {});
    tcp::socket out(io);
    EXPECT_EQ(acceptNow(out), make_error_code(AdaptorErr::UnexpectedFlags));
    std::string t = log.text();
    char line[64];
    // The listener logs the unexpected level and type in upper-case hex, so the expected line is
    // built the same way.
    std::snprintf(line, sizeof line, " [listen] unexpected flags level %X type %X\n", SOL_SOCKET,
                  SCM_CREDENTIALS);
    EXPECT_NE(t.find(line), std::string::npos) << t;
    EXPECT_NE(t.find(" [accept] getfd error: Unexpected flags, handle not transferred\n"), std::string::npos)
        << t;
    char b;
    // EAGAIN rather than 0 shows the listener did not close adaptorEnd after refusing the message.
    EXPECT_EQ(::recv(pm, &b, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// Closing pm before any handover makes the listener's first read return zero bytes. No [listen]
// line appears because no message was received.
TEST_F(ListenerTest, ProxyManagerClosingEndsAccept) {
    start();
    ::close(pm);
    pm = -1;
    tcp::socket out(io);
    EXPECT_EQ(acceptNow(out), make_error_code(AdaptorErr::ZeroLengthRead));
    std::string t = log.text();
    EXPECT_NE(t.find(" [accept] getfd error: Zero-length read. Proxy Manager connection closed.\n"),
              std::string::npos)
        << t;
    EXPECT_EQ(t.find("[listen]"), std::string::npos) << t;
}

// Close while Accept is waiting must wake it with a zero-length read and close adaptorEnd, which
// pm sees as end of stream and the descriptor set shows as gone. Close returns a falsy result both
// times it is called.
TEST_F(ListenerTest, CloseWakesABlockedAcceptAndActsOnce) {
    start();
    tcp::socket out(io);
    auto f = acceptAsync(out);
    ASSERT_TRUE(log.waitFor("[accept] Start Accept"));
    auto before = pmtest::openFds();
    EXPECT_FALSE(listener->Close());
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), make_error_code(AdaptorErr::ZeroLengthRead));
    EXPECT_TRUE(seesEnd(pm));
    auto after = pmtest::openFds();
    EXPECT_EQ(before.count(adaptorEnd), 1u);
    EXPECT_EQ(after.count(adaptorEnd), 0u);
    // A later Close does nothing; above all it closes no descriptor that reused the number.
    int reuse = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(listener->Close());
    EXPECT_NE(::fcntl(reuse, F_GETFD), -1);
    ::close(reuse);
}

struct EnvCase {
    const char *value;  // nullptr: unset
    std::string error;  // empty: accepted
};

// Unset or empty means the adaptor was not launched by qvopm. A leading space, a lone sign, hex or
// a double minus is not decimal, and a value too large is out of range. "-9223372036854775808"
// passes this step and yields a listener.
TEST(NewQvoListener, ReadsTheChannelFromTheEnvironment) {
    const EnvCase cases[] = {
        {nullptr, "qvoadaptor must be launched by qvopm"},
        {"", "qvoadaptor must be launched by qvopm"},
        {"abc", "PM_ACCEPTED_SOCKET_FD is not a decimal number"},
        {"7x", "PM_ACCEPTED_SOCKET_FD is not a decimal number"},
        {" 7", "PM_ACCEPTED_SOCKET_FD is not a decimal number"},
        {"+", "PM_ACCEPTED_SOCKET_FD is not a decimal number"},
        {"0x7", "PM_ACCEPTED_SOCKET_FD is not a decimal number"},
        {"--7", "PM_ACCEPTED_SOCKET_FD is not a decimal number"},
        {"99999999999999999999", "PM_ACCEPTED_SOCKET_FD is out of range"},
        {"-9223372036854775808", ""},
    };
    for (const auto &c : cases) {
        if (c.value)
            ::setenv("PM_ACCEPTED_SOCKET_FD", c.value, 1);
        else
            ::unsetenv("PM_ACCEPTED_SOCKET_FD");
        asio::io_context io;
        auto [err, l] = QvoListener::NewQvoListener(io.get_executor());
        // The listener is null exactly when an error is expected.
        EXPECT_EQ(err ? err.message() : "", c.error) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(l == nullptr, !c.error.empty());
    }
    ::unsetenv("PM_ACCEPTED_SOCKET_FD");
}

// The descriptor the variable names is taken as it is: what is wrong with it shows at the
// first Accept.
struct NamedDescriptorCase {
    const char *name;
    const char *prefix;  // before the number in the variable
    // Makes the descriptor to name; *peer is set to its other end, if it has one.
    int (*make)(int *peer);
    bool numberReused;  // an unrelated file takes the number once the listener exists
    error_code want;
    const char *logLine;  // nullptr: none looked for

    // Lets googletest print a case by its name instead of dumping its bytes.
    friend void PrintTo(const NamedDescriptorCase &c, std::ostream *os) { *os << c.name; }
};

// Returns one end of a fresh socket pair and hands back the other; the test closes that peer, so
// reads on the named end see end of stream.
int socketPairEnd(int *peer) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    *peer = sv[0];
    return sv[1];
}

// Returns a number that was just freed, so at that moment it names no descriptor.
int freeNumber(int *) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

class NamedDescriptorTest : public ::testing::TestWithParam<NamedDescriptorCase> {};

TEST_P(NamedDescriptorTest, FirstAcceptReportsIt) {
    const NamedDescriptorCase &c = GetParam();
    pmtest::LogCapture log;
    int peer = -1;
    int number = c.make(&peer);
    ASSERT_GE(number, 0);
    ::setenv("PM_ACCEPTED_SOCKET_FD", (c.prefix + std::to_string(number)).c_str(), 1);
    asio::io_context io;
    auto [err, l] = QvoListener::NewQvoListener(io.get_executor());
    ::unsetenv("PM_ACCEPTED_SOCKET_FD");
    // The variable is removed right after construction so it cannot leak into later tests.
    ASSERT_FALSE(err) << err.message();
    if (peer >= 0) ::close(peer);
    int reuse = -1;
    if (c.numberReused) {
        // The listener must leave the new file alone.
        reuse = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // open takes the lowest free number, and the test needs it to land on the one the listener
        // was given.
        ASSERT_EQ(reuse, number);
    }
    tcp::socket out(io);
    // Starts as timed_out, so a handler that never ran within run_for shows up as that error.
    error_code got = asio::error::timed_out;
    // The handler captures by reference, which is valid because run_for returns before these
    // locals go away.
    asio::co_spawn(io, l->Accept(out), [&](std::exception_ptr, error_code ec) {
        got = ec;
        io.stop();  // the heartbeat task would keep run_for busy
    });
    io.run_for(10s);
    EXPECT_EQ(got, c.want);
    // Close runs before the reuse check, so the check shows Close did not close the unrelated file
    // either.
    l->Close();
    if (reuse >= 0) {
        EXPECT_NE(::fcntl(reuse, F_GETFD), -1);
        ::close(reuse);
    }
    if (c.logLine) {
        EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
    }
}

// The "+" prefix shows a leading plus sign is accepted. A socket whose peer is gone fails the
// first Accept with a zero-length read. A number naming nothing fails recvmsg with a
// bad-descriptor error, which is logged.
INSTANTIATE_TEST_SUITE_P(
    NewQvoListener, NamedDescriptorTest,
    ::testing::Values(
        NamedDescriptorCase{"SocketWhosePeerClosed", "+", socketPairEnd, false,
                            make_error_code(AdaptorErr::ZeroLengthRead), nullptr},
        NamedDescriptorCase{"NumberNamingNoDescriptor", "", freeNumber, true, asio::error::bad_descriptor,
                            " [listen] recvmsg error Bad file descriptor\n"}),
    [](const ::testing::TestParamInfo<NamedDescriptorCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvo
