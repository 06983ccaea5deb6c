// New-connection load client: what a browser's first visit, or its return, costs a server.
//
//   --mode handshake  each of --conns threads loops: TCP connect, TLS handshake, one GET of
//                     --path, the whole answer read, close_notify, close. With --resume each
//                     connection offers the session (ticket) of the thread's previous one, as a
//                     returning browser does, and every connection after the first must resume.
//   --mode page       a page load: --conns connections (full handshakes, keep-alive) fetch the
//                     files listed in --manifest, each connection taking the next file when its
//                     last answer is in, one request at a time; the time from the first connect
//                     to the last byte is one load. The first load is a warm-up whose bodies are
//                     checked against the files under --dir (the .br file when the answer says
//                     Content-Encoding: br).
//
// Prints one JSON object; exit status 1 when a connection failed, an answer was wrong or a
// returning connection did not resume.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "procstat.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts any steady_clock span to fractional seconds, so 1500 ms gives 1.5.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Returns the CPU time of the whole process in seconds, user plus system, over all its threads.
// For example, 1 s 500000 µs of user time and 0 s 250000 µs of system time give 1.75. Only the
// difference between two readings is used, as the client's cost over a window.
double selfCpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Quotes a string for the JSON output. A quote or backslash gets a backslash put before it, and
// each byte below 0x20 becomes a space, so an OpenSSL or errno message that holds a line break
// still yields one valid line.
std::string jstr(const std::string &s) {
    std::string o = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') o += '\\';
        o += (static_cast<unsigned char>(ch) < 0x20) ? ' ' : ch;
    }
    return o + "\"";
}

// Prints six significant digits, so 1234567.8 becomes 1.23457e+06, which JSON still reads as a
// number.
std::string jnum(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

// Holds the settings from the command line. A serverPid of 0 leaves the server's CPU out of the
// output, and manifest and dir are read only in page mode.
struct Config {
    unsigned short port = 0;
    std::string path = "/file-1k.js";
    int conns = 8;
    double seconds = 4;
    bool resume = false;
    long serverPid = 0;
    std::string manifest, dir;
};

// The first error any thread met; later ones are counted only.
struct Errors {
    std::mutex m;
    std::string first;
    std::atomic<long> count{0};
    // Callable from every worker thread at once. The count is atomic and needs no lock, while the
    // first message is set under the mutex only while it is still empty.
    void add(const std::string &e) {
        ++count;
        std::lock_guard g(m);
        if (first.empty()) first = e;
    }
};

// Drains OpenSSL's error queue for this thread into one line, joined with "; ". When nothing was
// queued, it falls back to errno's text.
std::string sslErrors() {
    std::string s;
    char buf[256];
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!s.empty()) s += "; ";
        s += buf;
    }
    return s.empty() ? std::string(std::strerror(errno)) : s;
}

// One TLS connection over a blocking socket with time-outs.
class Conn {
public:
    // On any failure err is set and ok() stays false, and the destructor still releases whatever
    // was made. Callers must check ok() before calling get().
    Conn(SSL_CTX *ctx, unsigned short port, SSL_SESSION *offer, std::string &err) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            err = "socket: " + std::string(std::strerror(errno));
            return;
        }
        // The ten-second send and receive time-outs make a stalled server fail the blocking SSL
        // calls instead of hanging a worker forever.
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        // Nagle is off, so the small request goes out at once instead of waiting for an ACK.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            err = "connect: " + std::string(std::strerror(errno));
            return;
        }
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        // SNI is "localhost", the same name the Host header of get carries.
        SSL_set_tlsext_host_name(ssl_, "localhost");
        // With a session, the ClientHello offers it for resumption. A server that declines does a
        // full handshake, which SSL_session_reused shows afterwards.
        if (offer) SSL_set_session(ssl_, offer);
        // Clears stale entries so that sslErrors reports only this handshake's errors.
        ERR_clear_error();
        if (SSL_connect(ssl_) != 1) {
            err = "handshake: " + sslErrors();
            return;
        }
        ok_ = true;
    }
    // close_notify is sent only after a completed handshake. This first SSL_shutdown call sends it
    // without waiting for the server's own.
    ~Conn() {
        if (ssl_) {
            if (ok_) SSL_shutdown(ssl_);  // close_notify, as a browser closing the tab's socket
            SSL_free(ssl_);
        }
        if (fd_ >= 0) close(fd_);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    bool ok() const { return ok_; }
    SSL *ssl() const { return ssl_; }

    // One GET; the body and whether it came brotli-encoded. False with err set on failure.
    bool get(const std::string &path, bool acceptBr, std::string &body, bool &br, std::string &err) {
        // Sends one request per call, and calls can repeat on the same keep-alive connection.
        std::string req =
            "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: connclient\r\nAccept: */*\r\n";
        // Only page mode asks for br, so answers in handshake mode come unencoded.
        if (acceptBr) req += "Accept-Encoding: gzip, deflate, br\r\n";
        req += "\r\n";
        std::size_t n = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl_, req.data(), req.size(), &n) != 1) {
            err = "write: " + sslErrors();
            return false;
        }
        std::size_t headEnd;
        // Reads until the blank line that ends the headers. Body bytes that arrive with them stay
        // in buf_.
        while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!more(err)) return false;
        // head keeps the CRLF of the last header line but not the blank line. Erasing headEnd + 4
        // bytes leaves buf_ starting at the first body byte.
        const std::string head = buf_.substr(0, headEnd + 2);
        buf_.erase(0, headEnd + 4);
        // Only a 200 is accepted; err then carries the status line up to its CR.
        if (head.compare(0, 13, "HTTP/1.1 200 ") != 0) {
            err = "answer: " + head.substr(0, head.find('\r'));
            return false;
        }
        std::size_t length = 0;
        br = false;
        bool sized = false;
        std::istringstream lines(head);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string lower = line;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            // Header names are matched case-insensitively on the lowered copy. 15 is the length of
            // "content-length:", and stoul skips the spaces that follow it.
            if (lower.rfind("content-length:", 0) == 0) {
                length = std::stoul(lower.substr(15));
                sized = true;
            } else if (lower.rfind("content-encoding:", 0) == 0) {
                // Any Content-Encoding value that contains "br" marks the body as brotli.
                br = lower.find("br") != std::string::npos;
            }
        }
        // Bodies are framed by Content-Length alone, so a chunked or close-delimited answer is an
        // error.
        if (!sized) {
            err = "answer without Content-Length for " + path;
            return false;
        }
        // Reads until the whole body is buffered. Bytes beyond length stay in buf_ for the next
        // answer on this connection.
        while (buf_.size() < length)
            if (!more(err)) return false;
        body = buf_.substr(0, length);
        buf_.erase(0, length);
        return true;
    }

private:
    // Appends the result of one SSL_read_ex of up to 64 KiB. A closed connection, a TLS error or
    // the 10-second time-out all return false with err set.
    bool more(std::string &err) {
        char b[65536];
        std::size_t n = 0;
        ERR_clear_error();
        if (SSL_read_ex(ssl_, b, sizeof b, &n) != 1) {
            err = "read: " + sslErrors();
            return false;
        }
        buf_.append(b, n);
        return true;
    }

    int fd_ = -1;
    SSL *ssl_ = nullptr;
    bool ok_ = false;
    // buf_ holds bytes received but not yet consumed by get, carried from one answer to the next.
    std::string buf_;
};

SSL_CTX *clientContext(const std::string &cafile) {
    // Builds the one context that every thread shares. It allows TLS 1.2 or later.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A current browser's TLS 1.3 suite order, as the WebSocket load client offers.
    SSL_CTX_set_ciphersuites(ctx,
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    // Sessions are kept by the threads themselves, one at a time.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Without a cafile no verify mode is set, so OpenSSL's client default of not verifying applies
    // and any certificate is accepted.
    if (!cafile.empty()) {
        // The node certificate is self-signed: trust exactly it, and check it, as a browser does.
        if (SSL_CTX_load_verify_locations(ctx, cafile.c_str(), nullptr) != 1)
            bench::Options::fail("cannot load " + cafile);
        // PARTIAL_CHAIN lets the loaded certificate serve as the trust anchor itself, with no root
        // above it.
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return ctx;
}

// Holds one sample of wall time, client CPU and server-tree CPU; two samples bound a measurement
// window.
struct Window {
    Clock::time_point t;
    double client, server;
};

Window snap(const Config &c) { return {Clock::now(), selfCpu(), bench::treeCpuSeconds(c.serverPid)}; }

// Each field is b minus a. Server CPU appears only when a pid was given and both readings are
// non-negative.
std::string cpuFields(const Config &c, const Window &a, const Window &b) {
    std::string j =
        ",\"window_s\":" + jnum(seconds(b.t - a.t)) + ",\"client_cpu_s\":" + jnum(b.client - a.client);
    if (c.serverPid > 0 && a.server >= 0 && b.server >= 0)
        j += ",\"server_cpu_s\":" + jnum(b.server - a.server);
    return j;
}

int runHandshakes(const Config &c, SSL_CTX *ctx) {
    Errors errors;
    // done, reused and missed change only while counting is true, but failures reach errors at any
    // time, including warm-up and shutdown.
    std::atomic<long> done{0}, reused{0}, missed{0};
    std::atomic<bool> counting{false}, stop{false};
    std::once_flag info;
    std::string cipher, version;

    auto worker = [&] {
        // The thread's own session, held as one reference from SSL_get1_session and touched by no
        // other thread.
        SSL_SESSION *session = nullptr;
        std::string body, err;
        bool br = false;
        while (!stop) {
            Conn conn(ctx, c.port, c.resume ? session : nullptr, err);
            if (!conn.ok() || !conn.get(c.path, false, body, br, err)) {
                errors.add(err);
                // A short pause after a failure keeps a refusing server from being hit in a tight
                // loop.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // A miss is counted only when a session was offered during the window, so each
            // thread's first, full handshake is never a miss.
            const bool wasReused = SSL_session_reused(conn.ssl()) == 1;
            if (c.resume) {
                // The newest ticket replaces the one spent, as TLS 1.3 clients use each once.
                if (session && !wasReused && counting) ++missed;
                // The old session is freed before it is replaced, so each thread holds at most one
                // reference.
                if (session) SSL_SESSION_free(session);
                session = SSL_get1_session(conn.ssl());
            }
            if (counting) {
                ++done;
                if (wasReused) ++reused;
            }
            // Records the cipher and version of whichever connection first succeeds, for the
            // output.
            std::call_once(info, [&] {
                cipher = SSL_get_cipher_name(conn.ssl());
                version = SSL_get_version(conn.ssl());
            });
        }
        // Releases the session still held when stop is seen.
        if (session) SSL_SESSION_free(session);
    };

    std::vector<std::thread> threads;
    // Starts one thread per --conns, each with one connection open at a time.
    for (int i = 0; i < c.conns; ++i) threads.emplace_back(worker);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(300));  // every thread past its first, full handshake
    // a is taken before counting turns true and b after it turns false, so the CPU window encloses
    // every counted connection.
    Window a = snap(c);
    counting = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(c.seconds));
    counting = false;
    Window b = snap(c);
    stop = true;
    for (auto &t : threads) t.join();

    // per_s is done / dt, so 4000 connections in a 4.0 s window give 1000.
    const double dt = seconds(b.t - a.t);
    std::string j = "{\"mode\":\"handshake\",\"resume\":" + std::string(c.resume ? "true" : "false") +
                    ",\"conns\":" + std::to_string(c.conns) +
                    ",\"connections\":" + std::to_string(done.load()) +
                    ",\"per_s\":" + jnum(double(done) / dt) + ",\"reused\":" + std::to_string(reused.load()) +
                    ",\"not_resumed\":" + std::to_string(missed.load()) +
                    ",\"failed\":" + std::to_string(errors.count.load()) + cpuFields(c, a, b) +
                    ",\"cipher\":" + jstr(cipher) + ",\"version\":" + jstr(version);
    if (!errors.first.empty()) j += ",\"error\":" + jstr(errors.first);
    std::printf("%s}\n", j.c_str());
    // Returns 1 on any failure, on any returning connection that was not resumed, or when no
    // connection was counted at all.
    return errors.count || missed || done == 0 ? 1 : 0;
}

struct PageFile {
    std::string path;
    std::string plain, br;  // the bytes on disk; br empty when there is no .br variant
};

// Reads the whole file as bytes. A missing optional file yields an empty string, and a missing
// required one ends the program through fail.
std::string readFile(const std::string &p, bool required) {
    std::ifstream f(p, std::ios::binary);
    if (!f) {
        if (required) bench::Options::fail("cannot read " + p);
        return {};
    }
    return {std::istreambuf_iterator<char>(f), {}};
}

int runPages(const Config &c, SSL_CTX *ctx) {
    std::vector<PageFile> files;
    {
        std::ifstream m(c.manifest);
        if (!m) bench::Options::fail("cannot read " + c.manifest);
        for (std::string line; std::getline(m, line);)
            if (!line.empty()) {
                // Each non-empty manifest line is appended to --dir with no separator, so dir
                // "site" and line "/a.js" give "site/a.js". The same line is also the request
                // path.
                PageFile f{line, readFile(c.dir + line, true), readFile(c.dir + line + ".br", false)};
                files.push_back(std::move(f));
            }
        if (files.empty()) bench::Options::fail("no files in " + c.manifest);
    }

    Errors errors;
    // A cursor shared by all connections. Each next++ hands one file to one connection, so every
    // file is fetched once per load.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false}, verify{true};
    std::atomic<long> mismatched{0}, brBodies{0};
    std::atomic<long long> bytes{0};
    // Both barriers count conns + 1 parties, every worker plus the main thread. The main thread's
    // arrival at start begins a load, and its wait at end returns once every worker has run out of
    // files.
    std::barrier start(c.conns + 1), end(c.conns + 1);

    auto worker = [&] {
        std::string body, err;
        for (;;) {
            start.arrive_and_wait();
            // On stop a worker returns without arriving at end, and the main thread then never
            // waits at end.
            if (stop) return;
            // Each load opens a fresh connection that offers no session, so every load pays full
            // handshakes.
            Conn conn(ctx, c.port, nullptr, err);
            // A connection that fails skips the fetch loop, and the other connections take its
            // share of files through next.
            if (!conn.ok()) errors.add(err);
            // i is drawn from next only while the connection is ok. Once next passes the file
            // count, every worker leaves the loop.
            for (std::size_t i; conn.ok() && (i = next++) < files.size();) {
                bool br = false;
                if (!conn.get(files[i].path, true, body, br, err)) {
                    errors.add(err);
                    break;
                }
                // Counts body bytes only, summed over all loads.
                bytes += static_cast<long long>(body.size());
                if (verify) {
                    if (br) ++brBodies;
                    // A br answer must match the .br file and a plain one the original. A br
                    // answer with no .br file on disk is wrong even when the body is empty.
                    if (body != (br ? files[i].br : files[i].plain) || (br && files[i].br.empty())) {
                        ++mismatched;
                        errors.add("wrong bytes for " + files[i].path + (br ? " (br)" : ""));
                    }
                }
            }
            // The Conn lives until the loop body ends, so its close_notify and close come after
            // this barrier. That is after the load's time is taken and before the worker next
            // arrives at start.
            end.arrive_and_wait();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < c.conns; ++i) threads.emplace_back(worker);

    auto load = [&] {
        // next is reset while every worker waits at start, so none reads it during a load.
        next = 0;
        const auto t0 = Clock::now();
        start.arrive_and_wait();
        end.arrive_and_wait();
        return seconds(Clock::now() - t0);
    };
    load();  // warm-up, with the bytes checked
    // So far the warm-up is the only load, so bytes equals the body bytes of one load.
    const long long perLoad = bytes;
    // From here on brBodies and mismatched keep the counts of the warm-up load only.
    verify = false;
    std::vector<double> times;
    Window a = snap(c);
    const auto deadline =
        a.t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.seconds));
    while (Clock::now() < deadline && times.size() < 1000000 && errors.count == 0) times.push_back(load());
    Window b = snap(c);
    stop = true;
    // Releases the workers one last time so that they see stop and return.
    start.arrive_and_wait();
    for (auto &t : threads) t.join();

    std::sort(times.begin(), times.end());
    // Takes the nearest rank on the sorted times, index p × (n − 1) rounded. With 10 loads and p
    // 0.99 that is 9.41, so index 9, the slowest load.
    auto pct = [&](double p) {
        if (times.empty()) return 0.0;
        return times[std::min(times.size() - 1,
                              static_cast<std::size_t>(p * double(times.size() - 1) + 0.5))];
    };
    std::string j = "{\"mode\":\"page\",\"conns\":" + std::to_string(c.conns) +
                    ",\"files\":" + std::to_string(files.size()) +
                    ",\"loads\":" + std::to_string(times.size()) + ",\"p50_ms\":" + jnum(pct(0.5) * 1e3) +
                    ",\"p99_ms\":" + jnum(pct(0.99) * 1e3) +
                    ",\"bytes_per_load\":" + std::to_string(perLoad) +
                    ",\"br_bodies\":" + std::to_string(brBodies.load()) +
                    ",\"mismatched\":" + std::to_string(mismatched.load()) +
                    ",\"failed\":" + std::to_string(errors.count.load()) + cpuFields(c, a, b);
    if (!errors.first.empty()) j += ",\"error\":" + jstr(errors.first);
    std::printf("%s}\n", j.c_str());
    // Returns 1 when any error was recorded, which includes every mismatch, or when no timed load
    // ran.
    return errors.count || times.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    // resume is read as a flag; the other names are read as values.
    bench::Options o(argc, argv, {"resume"},
                     {"port", "path", "cafile", "mode", "conns", "seconds", "server-pid", "manifest", "dir"});
    Config c;
    c.port = static_cast<unsigned short>(o.num("port", 0));
    if (c.port == 0) bench::Options::fail("--port is required");
    c.path = o.str("path", c.path);
    const std::string mode = o.str("mode", "handshake");
    // The default is 6 connections in page mode and 8 in handshake mode.
    c.conns = int(o.num("conns", mode == "page" ? 6 : 8));
    c.seconds = o.real("seconds", c.seconds);
    c.resume = o.has("resume");
    c.serverPid = o.num("server-pid", 0);
    c.manifest = o.str("manifest", "");
    c.dir = o.str("dir", "");
    if (c.conns < 1 || c.conns > 1024 || c.seconds <= 0)
        bench::Options::fail("counts and times must be positive");
    bench::raiseFdLimit();
    signal(SIGPIPE, SIG_IGN);  // a connection the server closed is an error to report, not the end
    // The context is built before the mode is checked and is shared by every thread of either
    // mode.
    SSL_CTX *ctx = clientContext(o.str("cafile", ""));
    int status;
    if (mode == "handshake") {
        status = runHandshakes(c, ctx);
    } else if (mode == "page") {
        if (c.manifest.empty() || c.dir.empty())
            bench::Options::fail("--mode page needs --manifest and --dir");
        status = runPages(c, ctx);
    } else {
        bench::Options::fail("--mode is handshake or page");
    }
    SSL_CTX_free(ctx);
    return status;
}
