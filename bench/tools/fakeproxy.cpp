// The proxy side of the bridge benchmarks. Per connection: reads the X11 setup (its
// authorization fields name the workload), the client-address request when the setup
// says the bridge inserts one, answers a setup reply, then streams Kelvo units, sinks
// bytes, answers each 32-byte request with one small unit, or idles until the peer
// closes. Listens on the loopback addresses only; one line per closed connection on
// standard output so the caller can check the bytes delivered.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "wire.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using bench::Bytes;
using bench::Mode;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
std::mutex outLock;

void report(const std::string &line) {
    std::lock_guard lk(outLock);
    std::string l = line + "\n";
    if (::write(1, l.data(), l.size()) < 0) { /* nothing to do: the reader went away */
    }
}

// One batch of stream units, built once per unit size and shared by every session.
std::shared_ptr<const Bytes> streamBatch(std::uint32_t unit) {
    static std::mutex lk;
    static std::map<std::uint32_t, std::shared_ptr<const Bytes>> cache;
    std::lock_guard g(lk);
    auto &b = cache[unit];
    if (!b) {
        auto v = std::make_shared<Bytes>();
        std::size_t count = unit >= 262144 ? 1 : 262144 / unit;  // about 256 KiB per write
        for (std::size_t i = 0; i < count; ++i) bench::appendKelvo(*v, unit, std::uint8_t(i));
        b = v;
    }
    return b;
}

asio::awaitable<void> serve(tcp::socket s) {
    error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    std::uint64_t in = 0, out = 0;
    std::string what = "setup";
    auto done = [&](const std::string &why) {
        report("closed mode=" + what + " in=" + std::to_string(in) + " out=" + std::to_string(out) +
               " end=" + why);
    };

    Bytes head(12);
    auto [e1, n1] = co_await asio::async_read(s, asio::buffer(head), tuple);
    if (e1) co_return done(e1.message());
    bool big = false;
    std::size_t len = bench::setupLength(head.data(), big);
    if (len == 0) co_return done("bad setup");
    head.resize(len);
    auto [e2, n2] = co_await asio::async_read(s, asio::buffer(head.data() + 12, len - 12), tuple);
    if (e2) co_return done(e2.message());
    auto params = bench::parseSetup(head, big);
    if (!params) co_return done("unknown workload in setup");
    what = bench::modeName(params->mode);

    if (params->addrRequest) {
        Bytes a(4);
        auto [e3, n3] = co_await asio::async_read(s, asio::buffer(a), tuple);
        if (e3) co_return done(e3.message());
        std::size_t alen = 4 * std::size_t(bench::get16(&a[2], big));
        if (a[0] != 0x80 || a[1] != 0xFF || alen < 8) co_return done("bad client-address request");
        a.resize(alen);
        auto [e4, n4] = co_await asio::async_read(s, asio::buffer(a.data() + 4, alen - 4), tuple);
        if (e4) co_return done(e4.message());
    }

    Bytes reply = bench::makeSetupReply(big);
    auto [e5, n5] = co_await asio::async_write(s, asio::buffer(reply), tuple);
    if (e5) co_return done(e5.message());

    switch (params->mode) {
        case Mode::stream: {
            if (params->unit < 6) co_return done("unit too small");
            auto batch = streamBatch(params->unit);
            for (;;) {
                auto [e, n] = co_await asio::async_write(s, asio::buffer(*batch), tuple);
                out += n;
                if (e) co_return done(e.message());
            }
        }
        case Mode::sink:
        case Mode::idle: {
            std::vector<std::uint8_t> buf(256 * 1024);
            for (;;) {
                auto [e, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
                in += n;
                if (e) co_return done(e.message());
            }
        }
        case Mode::rtt: {
            if (params->unit < 2 || params->unit > 256) co_return done("bad reply unit size");
            Bytes unit;
            bench::appendKelvo(unit, params->unit, 0);
            std::uint8_t req[bench::rttRequestLen];
            for (;;) {
                auto [e, n] = co_await asio::async_read(s, asio::buffer(req), tuple);
                in += n;
                if (e) co_return done(e.message());
                auto [ew, nw] = co_await asio::async_write(s, asio::buffer(unit), tuple);
                out += nw;
                if (ew) co_return done(ew.message());
            }
        }
    }
}

asio::awaitable<void> acceptLoop(tcp::acceptor &acc) {
    for (;;) {
        auto [e, s] = co_await acc.async_accept(tuple);
        if (e) {
            if (e == asio::error::operation_aborted) co_return;
            // Out of descriptors and the like: say so and keep serving the others.
            report("accept error " + e.message());
            asio::steady_timer t(acc.get_executor(), std::chrono::milliseconds(10));
            co_await t.async_wait(tuple);
            continue;
        }
        asio::co_spawn(acc.get_executor(), serve(std::move(s)), asio::detached);
    }
}

}  // namespace

int main(int argc, char **argv) {
    bench::Options o(argc, argv, {}, {"port", "threads"});
    bench::raiseFdLimit();
    int threads = int(o.num("threads", 1));
    asio::io_context io(threads);

    // "localhost" may resolve to either loopback address: serve both on one port.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    auto open = [&](const asio::ip::address &addr, unsigned short port) {
        auto a = std::make_unique<tcp::acceptor>(io);
        tcp::endpoint ep(addr, port);
        error_code ec;
        a->open(ep.protocol(), ec);
        if (!ec && addr.is_v6()) a->set_option(asio::ip::v6_only(true), ec);
        if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) a->bind(ep, ec);
        if (!ec) a->listen(4096, ec);
        if (ec) return ec;
        acceptors.push_back(std::move(a));
        return ec;
    };
    auto ec = open(asio::ip::address_v4::loopback(), static_cast<unsigned short>(o.num("port", 0)));
    if (ec) {
        std::fprintf(stderr, "fakeproxy: cannot listen: %s\n", ec.message().c_str());
        return 1;
    }
    unsigned short port = acceptors[0]->local_endpoint().port();
    open(asio::ip::address_v6::loopback(), port);  // no IPv6 loopback: IPv4 alone will do

    for (auto &a : acceptors) asio::co_spawn(io, acceptLoop(*a), asio::detached);
    asio::signal_set sig(io, SIGINT, SIGTERM);
    sig.async_wait([&](error_code, int) { io.stop(); });
    report("listening " + std::to_string(port));

    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto &t : pool) t.join();
    return 0;
}
