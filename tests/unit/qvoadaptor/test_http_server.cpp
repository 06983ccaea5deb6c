// The HTTPS server in this process, driven by a real TLS client over loopback: faults in
// handlers, connections taken over by a handler, and what shutdown waits for.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "log.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/tls_context.h"
#include "server/tls_stream.h"
#include "settings.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvo::asio::awaitable;

using Gate = qvo::asio::experimental::concurrent_channel<void(qvo::error_code)>;

// What the test handlers share with the test that drives them.
struct Peers {
    // Each gate holds one value, so TearDown's try_send is buffered even when no handler is
    // waiting, and a handler that arrives later passes without blocking.
    explicit Peers(const qvo::asio::any_io_executor &ex) : slowGate(ex, 1), takeGate(ex, 1) {}
    // A promise can be set only once, so each route that signals through it may be hit only once
    // per test; a second set_value would throw.
    std::promise<void> slowEntered, takeEntered;
    Gate slowGate, takeGate;
};
// Set in SetUp and cleared in TearDown; the handlers are free functions registered once for the
// whole suite, so they reach the current test's Peers through this pointer.
Peers *g_peers = nullptr;

awaitable<qvo::Reply> okHandler(qvo::Exchange &ex) {
    qvo::http::response<qvo::http::string_body> res{qvo::http::status::ok, ex.req.version()};
    res.body() = "ok\n";
    res.prepare_payload();
    co_return ex.answer(std::move(res));
}

// The unreachable co_return makes this a coroutine, so the exception is raised when the server
// runs the handler rather than when it is called.
awaitable<qvo::Reply> throwHandler(qvo::Exchange &) {
    throw std::runtime_error("handler fault");
    co_return qvo::Upgrade{};
}

// Tells the test that a request is in progress, then keeps the connection busy until the gate
// receives a value, and then answers as okHandler does.
awaitable<qvo::Reply> slowHandler(qvo::Exchange &ex) {
    g_peers->slowEntered.set_value();
    co_await g_peers->slowGate.async_receive(qvo::asio::as_tuple(qvo::asio::use_awaitable));
    co_return co_await okHandler(ex);
}

// Runs on the stream handed over through takeHandler; it waits on its gate so the test can shut
// the server down first, then writes one line and closes TLS. Errors from the write and the
// shutdown come back as tuples and are ignored.
awaitable<void> takenSession(qvo::TlsStream s, const qvo::Exchange &) {
    g_peers->takeEntered.set_value();
    co_await g_peers->takeGate.async_receive(qvo::asio::as_tuple(qvo::asio::use_awaitable));
    co_await qvo::asio::async_write(s, qvo::asio::buffer(std::string_view("taken\n")),
                                    qvo::asio::as_tuple(qvo::asio::use_awaitable));
    co_await s.async_shutdown(qvo::asio::as_tuple(qvo::asio::use_awaitable));
}

// Returning an Upgrade with a session function answers nothing here and gives the connection to
// takenSession.
awaitable<qvo::Reply> takeHandler(qvo::Exchange &) { co_return qvo::Upgrade{takenSession}; }

// Makes a self-signed P-256 certificate for CN localhost, valid from one minute ago for one hour,
// and writes it and its key as PEM; version value 2 means X.509 v3. The client later trusts this
// same certificate file as its only CA.
void writeKeyPair(const fs::path &cert, const fs::path &key) {
    EVP_PKEY *pkey = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    ASSERT_TRUE(pkey && x);
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(x, name);
    ASSERT_GT(X509_sign(x, pkey, EVP_sha256()), 0);
    FILE *c = std::fopen(cert.c_str(), "w");
    FILE *k = std::fopen(key.c_str(), "w");
    ASSERT_TRUE(c && k);
    PEM_write_X509(c, x);
    PEM_write_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(c);
    std::fclose(k);
    X509_free(x);
    EVP_PKEY_free(pkey);
}

// A blocking TLS client on its own io_context.
class Client {
public:
    // With verify_peer and the self-signed certificate as the only trust anchor, the constructor
    // blocks and throws system_error if the connect or the handshake fails, which is how the
    // shutdown test sees that the server no longer accepts.
    Client(unsigned short port, const fs::path &ca) : ctx_(qvo::ssl::context::tls_client), s_(ioc_, ctx_) {
        ctx_.load_verify_file(ca.string());
        ctx_.set_verify_mode(qvo::ssl::verify_peer);
        s_.next_layer().connect({qvo::asio::ip::make_address("127.0.0.1"), port});
        s_.handshake(qvo::ssl::stream_base::client);
    }
    void send(std::string_view path) {
        // The request has no Connection: close, so the connection stays open for the next
        // response() call.
        qvo::asio::write(
            s_, qvo::asio::buffer("GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    }
    // The read error, or the response's status.
    std::pair<qvo::error_code, unsigned> response() {
        // buf_ persists across calls, so bytes read past one response are kept for the next one.
        qvo::http::response<qvo::http::string_body> res;
        qvo::error_code ec;
        qvo::http::read(s_, buf_, res, ec);
        // The status is 0 on error; a connection closed by the server shows up as a non-zero
        // error.
        return {ec, ec ? 0 : res.result_int()};
    }
    std::string readAll() {
        std::string out;
        qvo::error_code ec;
        // Reads until the peer closes or an error occurs; the error is dropped and whatever
        // arrived is returned.
        qvo::asio::read(s_, qvo::asio::dynamic_buffer(out), ec);
        return out;
    }

private:
    // Members are built in declaration order, so ioc_ and ctx_ exist before s_ is constructed from
    // them.
    qvo::asio::io_context ioc_;
    qvo::ssl::context ctx_;
    qvo::ssl::stream<qvo::tcp::socket> s_;
    qvo::beast::flat_buffer buf_;
};

// The parameter: whether the connections run on worker contexts of their own, each
// accepting for itself (as in the adaptor), or on strands of the server's context.
class HttpServerTest : public ::testing::TestWithParam<bool> {
protected:
    // Routes go into the shared router once for both parameter values; handlers reach per-test
    // state only through g_peers.
    static void SetUpTestSuite() {
        qvo::router().handle("/t/ok", okHandler);
        qvo::router().handle("/t/throw", throwHandler);
        qvo::router().handle("/t/slow", slowHandler);
        qvo::router().handle("/t/take", takeHandler);
    }

    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qvohttp-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        writeKeyPair(dir_ / "cert.pem", dir_ / "key.pem");
        // logdir must be set before logOpen creates the file that logText later reads.
        qvo::settings.logdir = dir_.string();
        std::string err;
        log_ = qvo::logOpen("banner", err);
        ASSERT_TRUE(log_) << err;

        peers_ = std::make_unique<Peers>(ioc_.get_executor());
        g_peers = peers_.get();
        // Port 0 lets the system choose a free port, which the test reads back through
        // localPort().
        server_ = std::make_unique<qvo::HttpServer>(ioc_, tls_, 0, 20s);
        // When the parameter is true, each worker context runs on its own thread and is kept alive
        // by a work guard, and the server is handed these contexts before serving starts.
        if (GetParam()) {
            std::vector<qvo::asio::io_context *> contexts;
            for (auto &w : workers_) {
                contexts.push_back(&w);
                workerGuards_.push_back(qvo::asio::make_work_guard(w));
                threads_.emplace_back([&w] { w.run(); });
            }
            server_->spreadConnections(contexts);
        }
        // Two threads run the server's context; serveTLS runs on yet another thread because it
        // returns only once the server is closed, as the shutdown test expects.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
        served_ = std::async(std::launch::async, [this] {
            return server_->serveTLS((dir_ / "cert.pem").string(), (dir_ / "key.pem").string());
        });
        // Polls for up to 2000 × 5 ms = 10 s for the listener to get its port.
        for (int i = 0; i < 2000 && server_->localPort() == 0; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_NE(server_->localPort(), 0);
    }

    // Both gates are opened first so that any handler still parked can finish; otherwise shutdown
    // would wait on the slow request. After that, guards are dropped, contexts stopped and threads
    // joined before the server is destroyed, so no thread still runs its work, and g_peers is
    // cleared only after the handlers can no longer run.
    void TearDown() override {
        peers_->slowGate.try_send(qvo::error_code{});
        peers_->takeGate.try_send(qvo::error_code{});
        server_->shutdown();
        if (served_.valid()) served_.wait();
        work_.reset();
        workerGuards_.clear();
        ioc_.stop();
        for (auto &w : workers_) w.stop();
        for (auto &t : threads_) t.join();
        server_.reset();
        g_peers = nullptr;
        qvo::logStop();
        log_ = qvo::LogFile();
        fs::remove_all(dir_);
    }

    // Each call opens a new connection and completes the TLS handshake, or throws.
    std::unique_ptr<Client> client() {
        return std::make_unique<Client>(server_->localPort(), dir_ / "cert.pem");
    }

    // Concatenates every .log file in the test directory, whatever its timestamped name.
    std::string logText() {
        std::string all, line;
        for (const auto &e : fs::directory_iterator(dir_)) {
            if (e.path().extension() != ".log") continue;
            std::ifstream f(e.path());
            while (std::getline(f, line)) all += line + "\n";
        }
        return all;
    }

    fs::path dir_;
    qvo::LogFile log_;
    qvo::asio::io_context ioc_;
    // Keeps the ioc_.run() threads from returning while no work is queued; TearDown resets it. It
    // is declared after ioc_ so that ioc_ exists when it is built.
    qvo::asio::executor_work_guard<qvo::asio::io_context::executor_type> work_ =
        qvo::asio::make_work_guard(ioc_);
    qvo::ssl::context tls_ = qvo::secureSuite();
    // A concurrency hint of 1 matches the single thread that runs each worker.
    qvo::asio::io_context workers_[2]{qvo::asio::io_context(1), qvo::asio::io_context(1)};
    std::vector<qvo::asio::executor_work_guard<qvo::asio::io_context::executor_type>> workerGuards_;
    std::unique_ptr<Peers> peers_;
    std::unique_ptr<qvo::HttpServer> server_;
    std::vector<std::thread> threads_;
    std::future<qvo::ServeError> served_;
};

// Sorting makes the comparison independent of the order the names are returned in.
TEST(SecureSuite, ExactlyTheSixEcdheAeadSuites) {
    auto names = qvo::secureSuiteNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                         "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                         "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
                         "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                         "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                         "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
                     }));
}

// The faulty request must end its own connection with a read error, while a connection opened
// before it and one opened after it still get 200. The handler's exception text must appear in the
// log under the http tag, followed by a trailing blank.
TEST_P(HttpServerTest, FaultInAHandlerClosesOnlyItsConnection) {
    auto faulty = client();
    auto other = client();
    faulty->send("/t/throw");
    EXPECT_NE(faulty->response().first, qvo::error_code{});
    other->send("/t/ok");
    EXPECT_EQ(other->response().second, 200u);
    auto again = client();
    again->send("/t/ok");
    EXPECT_EQ(again->response().second, 200u);
    EXPECT_NE(logText().find("[http] handler fault \n"), std::string::npos) << logText();
}

// Before the shutdown, the idle connection has finished one request, the busy one is parked in
// slowHandler, and the taken one is parked in takenSession.
TEST_P(HttpServerTest, ShutdownClosesIdleWaitsForBusyAndLeavesTakenConnections) {
    auto idle = client();
    idle->send("/t/ok");
    ASSERT_EQ(idle->response().second, 200u);
    auto busy = client();
    busy->send("/t/slow");
    ASSERT_EQ(g_peers->slowEntered.get_future().wait_for(20s), std::future_status::ready);
    auto taken = client();
    taken->send("/t/take");
    ASSERT_EQ(g_peers->takeEntered.get_future().wait_for(20s), std::future_status::ready);

    // Shut down from two threads at once and from a task.
    auto first = std::async(std::launch::async, [this] { return server_->shutdown(); });
    // Three shutdown calls run at once, two from threads and one as a task on the server's
    // context; each must complete.
    auto second = std::async(std::launch::async, [this] { return server_->shutdown(); });
    auto third = qvo::asio::co_spawn(ioc_, server_->asyncShutdown(), qvo::asio::use_future);

    // serveTLS returns ServerClosed as soon as shutdown begins, before the busy request finishes.
    EXPECT_EQ(served_.get().code, qvo::AdaptorErr::ServerClosed);
    EXPECT_NE(idle->response().first, qvo::error_code{});  // closed without a request
    // Still waiting for the request in progress.
    EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
    EXPECT_THROW(client(), boost::system::system_error);  // no longer accepting

    // Releasing the slow handler lets busy get its 200; the server then closes that connection,
    // and only then do the shutdown calls return, the first with no error.
    peers_->slowGate.try_send(qvo::error_code{});
    EXPECT_EQ(busy->response().second, 200u);
    EXPECT_NE(busy->response().first, qvo::error_code{});  // then closed
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(third.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(first.get(), qvo::error_code{});

    // The taken connection outlives the shutdown.
    peers_->takeGate.try_send(qvo::error_code{});
    // The session keeps running after shutdown has completed, and can still write and close.
    EXPECT_EQ(taken->readAll(), "taken\n");
}

// The generator names the instances Strands (false) and Workers (true).
INSTANTIATE_TEST_SUITE_P(Contexts, HttpServerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "Workers" : "Strands";
                         });

}  // namespace
