// The file handlers, the version dispatch, the download area and the icon, called directly
// with an Exchange over a temporary directory tree; answers are serialised and parsed back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <stdexcept>
#include <thread>

#include "content/favicon.h"
#include "content/file_cache.h"
#include "content/file_server.h"
#include "content/headers.h"
#include "content/runtime.h"
#include "content/serve_content.h"
#include "server/date_header.h"
#include "server/router.h"
#include "stderr_capture.h"

namespace qvo {
namespace {

namespace fs = std::filesystem;

// Every request made by request() carries this Host unless a test sets its own, and
// expectedSecurity() builds the connect-src of the expected policy from it, so both move together.
constexpr const char *kHost = "node1:8443";
// SetUp gives site/big.txt this modification time, and the Last-Modified strings in
// ConditionalRequests and KeptFileAnswersAreTheBytesOfTheGeneralPath are this instant in HTTP date
// form, so all three must agree.
constexpr std::time_t kMtime = 1741079106;  // Tue, 04 Mar 2025 09:05:06 GMT
// The body of every plain 404 in these tests, from the mux, the file server and the download
// handler alike.
constexpr const char *kNotFound = "404 page not found\n";
// Its 26 bytes are the base of the range cases: "bytes=-3" gives 26 - 3 = 23 up to 25, that is
// "xyz", and "bytes=26-" starts past the end.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";

// A parsed answer plus what the parser left unread, so HEAD answers can be checked for stray body
// bytes.
struct Answer {
    http::response<http::string_body> res;
    std::size_t leftover = 0;  // bytes on the wire after the message (a body sent to HEAD)

    unsigned status() const { return res.result_int(); }
    // Beast gives an empty value for an absent field, so a comparison with "" also checks that the
    // field is missing, as the favicon test does for Content-Encoding and Vary.
    std::string operator[](std::string_view name) const { return std::string(res[name]); }
    bool has(std::string_view name) const { return res.find(name) != res.end(); }
    const std::string &body() const { return res.body(); }
};

// insert appends rather than replaces, so a name given twice yields two fields; tests that need a
// different Host change it with set afterwards.
Exchange request(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                 http::verb method = http::verb::get) {
    // The exchange starts as an HTTP/1.1 request (version 11) with only Host set, so no
    // Accept-Encoding and no conditions unless given.
    Exchange ex;
    ex.req = Request(method, target, 11);
    ex.req.set(http::field::host, kHost);
    for (auto &[k, v] : headers) ex.req.insert(k, v);
    return ex;
}

// The bytes the server would write for the handler's answer.
std::string wire(const Handler &h, Exchange &ex) {
    // A private io_context runs the handler's coroutine to completion on this thread; nothing else
    // is queued on it, so run() returns once the handler is done.
    asio::io_context ioc;
    std::optional<Reply> got;
    // The completion handler rethrows, so an exception from the handler escapes ioc.run() and
    // fails the test instead of leaving got empty.
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { got.emplace(co_await h(ex)); },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    ioc.run();
    // A Reply that holds anything but a message_generator (such as Upgrade) means the handler kept
    // the connection, which these tests treat as an error.
    auto *reply = got ? std::get_if<http::message_generator>(&*got) : nullptr;
    if (!reply) throw std::runtime_error("the handler took the connection");
    std::string out;
    error_code ec;
    // Each pass takes the buffers the generator prepares, appends them in order and consumes
    // exactly their total size; an error from prepare, such as a failed file read, ends the test
    // with that error.
    while (!reply->is_done()) {
        auto bufs = reply->prepare(ec);
        if (ec) throw boost::system::system_error(ec);
        std::size_t n = 0;
        for (const auto &b : bufs) {
            out.append(static_cast<const char *>(b.data()), b.size());
            n += b.size();
        }
        reply->consume(n);
    }
    return out;
}

// Sends the answer through the same bytes a client would read, so header framing, Content-Length
// and chunking are checked by Beast's parser rather than trusted.
Answer run(const Handler &h, Exchange &ex) {
    const std::string bytes = wire(h, ex);
    error_code ec;
    http::response_parser<http::string_body> p;
    // Eager parsing lets a single put() take header and body together; without it put() may stop
    // after the header and is_done() would fail.
    p.eager(true);
    // 64 << 20 is 67108864 bytes, room enough for the 5 << 20 byte large.bin answer in ByteRanges.
    p.body_limit(64 << 20);
    // A HEAD answer declares a Content-Length but must carry no body; skip tells the parser not to
    // expect one, so any body bytes that were sent stay unconsumed.
    if (ex.req.method() == http::verb::head) p.skip(true);
    // put() returns how many bytes it used; the rest become leftover, which is 0 for a well-formed
    // HEAD answer.
    std::size_t used = p.put(asio::buffer(bytes), ec);
    // need_more before the header ends means the bytes stop mid-header; any other state that is
    // not done is reported with the parser's error.
    if (ec == http::error::need_more && !p.is_header_done()) throw std::runtime_error("incomplete header");
    if (!p.is_done()) throw std::runtime_error("incomplete message: " + ec.message());
    return {p.release(), bytes.size() - used};
}

// Convenience form that builds the exchange from a target, extra headers and method, then runs it.
Answer run(const Handler &h, std::string target,
           std::vector<std::pair<std::string, std::string>> headers = {},
           http::verb method = http::verb::get) {
    auto ex = request(std::move(target), std::move(headers), method);
    return run(h, ex);
}

// The names securityHeaders() looks for; their order here does not matter, since the result
// follows the order of the answer's fields.
const char *const kSecurityNames[] = {
    "Cross-Origin-Opener-Policy",
    "Cross-Origin-Embedder-Policy",
    "Referrer-Policy",
    "X-Frame-Options",
    "Strict-Transport-Security",
    "X-Content-Type-Options",
    "X-XSS-Protection",
    "Content-Security-Policy",
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// The security headers an answer carries, in wire order.
Fields securityHeaders(const Answer &a) {
    // The outer loop walks the answer's fields, so the list keeps wire order and a test also
    // catches a reordering or a duplicate; names match case-insensitively.
    Fields out;
    for (const auto &f : a.res)
        for (const char *n : kSecurityNames)
            if (beast::iequals(f.name_string(), n)) out.emplace_back(f.name_string(), f.value());
    return out;
}

// The exact list and order expected on a secured answer; Strict-Transport-Security sits between
// X-Frame-Options and X-Content-Type-Options, and only when hsts is true.
Fields expectedSecurity(std::string host = kHost, bool hsts = true) {
    Fields f = {{"Cross-Origin-Opener-Policy", "same-origin"},
                {"Cross-Origin-Embedder-Policy", "require-corp"},
                {"Referrer-Policy", "no-referrer"},
                {"X-Frame-Options", "DENY"}};
    if (hsts) f.emplace_back("Strict-Transport-Security", "max-age=31536000");
    f.emplace_back("X-Content-Type-Options", "nosniff");
    f.emplace_back("X-XSS-Protection", "1; mode=block");
    f.emplace_back(
        "Content-Security-Policy",
        "default-src 'self' 'unsafe-inline' 'unsafe-eval' data:; connect-src 'self' wss://" + host);
    return f;
}

// Each search restarts one byte after the last hit, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string &hay, const std::string &needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

class StaticContent : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills the XXXXXX in place, hence the writable data(); a null result stops the
        // test before any file is written.
        std::string tmpl = (fs::temp_directory_path() / "qvo-static-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // The mux serves versions from packages and the download handler from download, while the
        // plain site is served from dir_/site, passed straight to qvoFileServer in makeHandlers.
        options_.root = (dir_ / "packages").string();
        options_.downloadDir = (dir_ / "download").string();
        options_.hstsHeader = "max-age=31536000";
        options_.cache = std::make_shared<FileCache>(16 << 20);

        // Copies of outside.txt above both roots are what the traversal targets try to reach; any
        // answer holding "outside secret" would mean a path escaped its root.
        write("outside.txt", "outside secret");
        write("packages/outside.txt", "outside secret");
        write("site/index.html", "<html>site</html>");
        write("site/index.html.br", "compressed index");
        write("site/app.js", "console.log('site');");
        write("site/app.js.br", std::string("\x1b\x14\x00 site br", 11));
        write("site/odd.js", "odd plain");
        // A directory named like the compressed variant, so the ".br" name exists but is no
        // regular file and odd.js must be sent plain.
        fs::create_directories(dir_ / "site/odd.js.br");
        write("site/UPPER.JS", "var x = 1;");
        write("site/README", "plain words\n");
        // An empty file has no bytes to sniff; ContentTypeFromTableOrGuess expects it to be sent
        // as plain text.
        write("site/empty", "");
        write("site/data.bin", std::string("\x00\x01\x02\x03 binary", 11));
        write("site/font.woff2", std::string("wOF2\x00\x01", 6));
        write("site/sub/a.txt", "a");
        write("site/withindex/index.html", "<p>withindex</p>");
        write("site/my dir/index.html", "spaced");
        // A directory called index.html: "/nested/" must give 404, not a listing or the directory
        // itself.
        fs::create_directories(dir_ / "site/nested/index.html");
        write("site/big.txt", kAlphabet);
        // A fixed time gives big.txt a known Last-Modified for the conditional cases.
        setMtime("site/big.txt", kMtime);
        // A FIFO would block a reader; the handler must answer 404 for it, as
        // DirectoriesLinksAndSpecialFiles expects.
        ASSERT_EQ(mkfifo((dir_ / "site/fifo").c_str(), 0600), 0);
        // The link target is relative to the link's own directory, so alias.txt resolves to
        // site/README and is served with its content.
        fs::create_symlink("README", dir_ / "site/alias.txt");
        write("download/index.html", "<p>downloads</p>");
        write("download/x.zip", "PK\x03\x04");
        // An empty subdirectory without index.html, used to show the download area gives 404
        // rather than a listing.
        fs::create_directories(dir_ / "download/sub");
        // The handlers are built last, once the tree and options are complete.
        makeHandlers();
    }
    // Removes the whole tree, including the FIFO and symlink, after each test.
    void TearDown() override { fs::remove_all(dir_); }

    // The handlers as start-up makes them from the options.
    void makeHandlers() {
        // site_ is the file server wrapped in the security headers; both handlers are built from
        // options_, so a test that changes options_ calls this again before asking.
        site_ = secureHeaders(options_, qvoFileServer(options_, (dir_ / "site").string()));
        mux_ = runtimeMux(options_);
    }
    // As the server does: the longest registered pattern, else "/" (the mux in PM mode).
    Answer route(std::string target) {
        // The query is cut off before matching, as the router matches paths only; with no
        // registered pattern the mux answers, as the server's "/" fallback would.
        auto ex = request(std::move(target));
        auto m = router().match(std::string(ex.req.target().substr(0, ex.req.target().find('?'))));
        return run(m.handler ? *m.handler : mux_, ex);
    }

    void write(const fs::path &rel, const std::string &content) {
        fs::create_directories((dir_ / rel).parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before the next step.
        std::ofstream(dir_ / rel, std::ios::binary) << content;
    }
    void setMtime(const fs::path &rel, std::time_t t) {
        // Both access and modification times are set to t; the path is absolute, so AT_FDCWD does
        // not affect which file is changed.
        timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / rel).c_str(), times, 0), 0);
    }
    // Keeps the file at path in the cache as it is now, as the handler would once it is
    // settled: the next answer for it comes from memory.
    void keep(const std::string &path, std::string_view type) {
        // The entry is built from a stat of the file as it is now; the FileId from that stat is
        // what find() compares on lookup, so a later change of the file makes the entry not match.
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        auto f = std::make_shared<CachedFile>();
        f->id = FileId::of(st);
        // Reads exactly st_size bytes, so the file must not change between the stat and the read.
        f->content = ByteBlock(static_cast<std::size_t>(st.st_size));
        std::ifstream(path, std::ios::binary).read(f->content.data(), st.st_size);
        // Last-Modified is stored preformatted and left unset when lastModifiedTime gives no
        // value.
        if (auto mt = lastModifiedTime(st.st_mtim)) f->lastModified = httpDate(*mt);
        f->contentType = type;
        // The key is the full path string, the same form root + target the test later passes to
        // find().
        options_.cache->insert(path, f);
    }
    // A proxy package with its web client. The router is process-wide and keeps the
    // handlers it registered, so each test names versions of its own.
    void package(const std::string &ver) {
        // The web client sits in packages/qvoproxy-<ver>/dudared-<ver>/, while secret.txt sits one
        // level above it and could only be reached by leaving the served directory.
        auto web = "packages/qvoproxy-" + ver + "/dudared-" + ver + "/";
        write(web + "index.html", "<html>" + ver + "</html>");
        write(web + "app.js", "console.log('" + ver + "');");
        write(web + "app.js.br", "br bytes of " + ver);
        write("packages/qvoproxy-" + ver + "/secret.txt", "package secret");
    }

    // The temporary root created in SetUp and removed in TearDown.
    fs::path dir_;
    ContentOptions options_;
    Handler site_;
    Handler mux_;
};

// In PM mode only targets whose first segment is a dudared version are served; the last target
// shows a version in a later segment does not count.
TEST_F(StaticContent, PmModeAnswersNotFoundOutsideVersionsWithSecurityHeaders) {
    for (const char *target : {"/", "/dudared", "/index.html", "/other/dudared-1.0/"}) {
        auto a = run(mux_, target);
        EXPECT_EQ(a.status(), 404u) << target;
        EXPECT_EQ(a.body(), kNotFound) << target;
        EXPECT_EQ(a["Content-Type"], "text/plain; charset=utf-8") << target;
        EXPECT_EQ(securityHeaders(a), expectedSecurity()) << target;
    }
}

TEST_F(StaticContent, VersionIsRegisteredOnFirstRequestAndRoutedDirectlyAfter) {
    package("1.2.3");
    // Before the first request no pattern exists for the version, so any match falls back to a
    // shorter one.
    EXPECT_NE(router().match("/dudared-1.2.3/").pattern, "/dudared-1.2.3/");

    // The first request goes through the mux, which looks the version up, registers its handler
    // and answers at once.
    auto first = run(mux_, "/dudared-1.2.3/");
    EXPECT_EQ(first.status(), 200u);
    EXPECT_EQ(first.body(), "<html>1.2.3</html>");
    EXPECT_EQ(first["Content-Type"], "text/html; charset=utf-8");
    EXPECT_EQ(securityHeaders(first), expectedSecurity());

    // After that the version's prefix is a registered pattern, so the server routes straight to
    // its handler.
    auto m = router().match("/dudared-1.2.3/app.js");
    ASSERT_TRUE(m.handler);
    EXPECT_EQ(m.pattern, "/dudared-1.2.3/");
    auto second = route("/dudared-1.2.3/app.js");
    EXPECT_EQ(second.status(), 200u);
    EXPECT_EQ(second.body(), "console.log('1.2.3');");
    EXPECT_EQ(securityHeaders(second), expectedSecurity());
    // Through "/" again (another task routed before the registration): the same handler.
    EXPECT_EQ(run(mux_, "/dudared-1.2.3/app.js").body(), "console.log('1.2.3');");
}

// Each version is asked twice without the slash, to show the redirect does not depend on whether
// the version is already registered.
TEST_F(StaticContent, VersionWithoutSlashRedirectsOnEveryRequest) {
    // 2.0.0 is first asked without the slash; 3.0.0 is registered by a request with it first.
    package("2.0.0");
    package("3.0.0");
    // Registers 3.0.0 through a request with the slash before any request without it.
    EXPECT_EQ(route("/dudared-3.0.0/").status(), 200u);
    for (std::string ver : {"2.0.0", "3.0.0"}) {
        for (int i = 0; i < 2; ++i) {
            auto a = route("/dudared-" + ver);
            EXPECT_EQ(a.status(), 301u) << ver << " request " << i;
            // The Location is relative to the last segment, so a browser resolves "dudared-2.0.0/"
            // against "/dudared-2.0.0" to the version's directory.
            EXPECT_EQ(a["Location"], "dudared-" + ver + "/") << ver << " request " << i;
            EXPECT_EQ(a.body(), "");
            EXPECT_EQ(securityHeaders(a), expectedSecurity());
        }
        // A redirect still registers the version: afterwards its prefix matches directly, for
        // 2.0.0 too.
        EXPECT_EQ(router().match("/dudared-" + ver + "/x").pattern, "/dudared-" + ver + "/");
    }
    EXPECT_EQ(route("/dudared-2.0.0/").body(), "<html>2.0.0</html>");
}

TEST_F(StaticContent, MissingVersionIsLoggedAndLookedUpAgainLater) {
    std::string log;
    {
        // Only stderr written while capture is alive is collected, so the text is taken before the
        // block ends.
        StderrCapture capture;
        for (int i = 0; i < 2; ++i) {
            auto a = route("/dudared-9.9/x");
            EXPECT_EQ(a.status(), 404u);
            EXPECT_EQ(a.body(), kNotFound);
            EXPECT_EQ(securityHeaders(a), expectedSecurity());
        }
        log = capture.text();
    }
    // One log line per request shows a missing version is looked up again each time rather than
    // remembered as missing.
    EXPECT_EQ(count(log, " runtime Received a request for missing version 9.9\n"), 2u) << log;
    // A missing version registers nothing, which is what lets a later request find it.
    EXPECT_NE(router().match("/dudared-9.9/x").pattern, "/dudared-9.9/");

    // Once the package directory exists, the very next request serves from it with no restart.
    write("packages/qvoproxy-9.9/dudared-9.9/x", "now here");
    EXPECT_EQ(route("/dudared-9.9/x").body(), "now here");
}

TEST_F(StaticContent, EmptyVersionNeverServesADirectory) {
    // "/dudared-/..." names no version, even with a "qvoproxy-" directory present.
    write("packages/qvoproxy-/dudared-/index.html", "no version");
    // The targets add a second slash, a traversal and an encoded slash to the empty version, and
    // each must still give the plain 404.
    for (const char *target :
         {"/dudared-/", "/dudared-//", "/dudared-/../../outside.txt", "/dudared-%2f..%2f"}) {
        auto a = route(target);
        EXPECT_EQ(a.status(), 404u) << target;
        EXPECT_EQ(a.body(), kNotFound) << target;
    }
    // rfind with position 0 tests for a prefix: no registered pattern may start with "/dudared-/".
    EXPECT_EQ(router().match("/dudared-//").pattern.rfind("/dudared-/", 0), std::string::npos);
}

TEST_F(StaticContent, IndexHtmlRedirectsToItsDirectoryWithTheQuery) {
    package("1.3.0");
    const std::pair<std::string, std::string> cases[] = {
        {"/dudared-1.3.0/index.html?lang=de", "./?lang=de"},
        {"/dudared-1.3.0/index.html", "./"},
        {"/withindex/index.html?", "./"},
        {"/index.html?a=1&b=%20", "./?a=1&b=%20"},
    };
    for (const auto &[target, location] : cases) {
        // Version targets go through route() so the version gets registered; the others go
        // straight to the file server.
        auto a = target.starts_with("/dudared-") ? route(target) : run(site_, target);
        EXPECT_EQ(a.status(), 301u) << target;
        EXPECT_EQ(a["Location"], location) << target;
        // The Location is "./" plus the query as sent; an empty query ("?") is dropped, and
        // Content-Length 0 shows the redirect has no body.
        EXPECT_EQ(a["Content-Length"], "0") << target;
    }
}

TEST_F(StaticContent, BrotliVariantOnlyWhenBrIsListedExactly) {
    package("1.4.0");
    struct Case {
        std::vector<std::string> accept;
        bool br;
    };
    // Only the exact token "br", in a comma list or a field of its own, selects the variant; a
    // parameter such as ";q=1.0" or the upper-case "BR" does not.
    const Case cases[] = {
        {{"gzip, deflate, br"}, true},
        {{"gzip", "br"}, true},
        {{"br;q=1.0"}, false},
        {{"BR"}, false},
        {{}, false},
    };
    for (const auto &c : cases) {
        auto ex = request("/dudared-1.4.0/app.js");
        // Each value becomes its own Accept-Encoding field, so the second case sends two fields.
        for (const auto &v : c.accept) ex.req.insert(http::field::accept_encoding, v);
        auto a = run(mux_, ex);
        std::string label = c.accept.empty() ? "(none)" : c.accept.back();
        EXPECT_EQ(a.status(), 200u) << label;
        EXPECT_EQ(a.body(), c.br ? "br bytes of 1.4.0" : "console.log('1.4.0');") << label;
        EXPECT_EQ(a["Content-Type"], "text/javascript; charset=utf-8") << label;
        EXPECT_EQ(a.has("Content-Encoding"), c.br) << label;
        if (c.br) {
            EXPECT_EQ(a["Content-Encoding"], "br");
            // A compressed answer names its encoding and adds Vary, so caches keep the two forms
            // apart.
            EXPECT_EQ(a["Vary"], "Accept-Encoding");
        }
        EXPECT_EQ(securityHeaders(a), expectedSecurity()) << label;
    }
    // A directory request never gets the variant; nor does a name whose ".br" is no file.
    for (const char *target : {"/", "/odd.js"}) {
        auto a = run(site_, target, {{"Accept-Encoding", "br"}});
        EXPECT_EQ(a.status(), 200u) << target;
        EXPECT_FALSE(a.has("Content-Encoding")) << target;
        EXPECT_EQ(a.body(), target == std::string("/") ? "<html>site</html>" : "odd plain");
    }
}

// The .br file itself is never served by its own name, through a version or the plain site, with
// or without br accepted.
TEST_F(StaticContent, CompressedFileByItsOwnNameIsNotFound) {
    package("1.5.0");
    // Both answers are computed when the list is built, before the loop; the route() call
    // registers 1.5.0 on the way.
    for (auto a :
         {route("/dudared-1.5.0/app.js.br"), run(site_, "/app.js.br", {{"Accept-Encoding", "br"}})}) {
        EXPECT_EQ(a.status(), 404u);
        EXPECT_EQ(a.body(), kNotFound);
        EXPECT_EQ(a["Content-Type"], "text/plain; charset=utf-8");
        EXPECT_FALSE(a.has("Content-Encoding"));
    }
}

// The file server's type comes from a case-sensitive table first, then a guess by extension, then
// a sniff of the first bytes.
TEST_F(StaticContent, ContentTypeFromTableOrGuess) {
    const std::pair<const char *, const char *> cases[] = {
        {"/app.js", "text/javascript; charset=utf-8"},
        // Outside the case-sensitive table: guessed by extension in any case.
        {"/UPPER.JS", "text/javascript; charset=utf-8"},
        {"/font.woff2", "font/woff2"},
        // No known extension: from the first bytes.
        {"/README", "text/plain; charset=utf-8"},
        {"/empty", "text/plain; charset=utf-8"},
        {"/data.bin", "application/octet-stream"},
    };
    for (auto [target, type] : cases) {
        auto a = run(site_, target);
        EXPECT_EQ(a.status(), 200u) << target;
        EXPECT_EQ(a["Content-Type"], type) << target;
    }
}

TEST_F(StaticContent, HstsOnlyWithNonZeroMaxAge) {
    // With the default options the header carries the configured value.
    EXPECT_EQ(run(site_, "/README")["Strict-Transport-Security"], "max-age=31536000");
    // An empty hstsHeader turns HSTS off; the handlers are rebuilt from the changed options, as
    // start-up would, before asking again.
    options_.hstsHeader.clear();
    makeHandlers();
    auto a = run(site_, "/README");
    EXPECT_FALSE(a.has("Strict-Transport-Security"));
    // Without HSTS the other security headers stay in the same order.
    EXPECT_EQ(securityHeaders(a), expectedSecurity(kHost, false));
}

TEST_F(StaticContent, PolicyConnectsToTheHostAsSent) {
    // The host goes into the policy as sent, keeping IPv6 brackets and upper-case letters.
    for (const char *host : {"node1:8443", "[::1]:9443", "Node1.Example"}) {
        auto ex = request("/README");
        ex.req.set(http::field::host, host);
        EXPECT_EQ(securityHeaders(run(site_, ex)), expectedSecurity(host)) << host;
    }
}

TEST_F(StaticContent, FaviconPlainOrBrotliWithoutSecurityHeaders) {
    // The icon bytes are checked as an ICO file: a 6-byte header, then 16-byte directory entries,
    // then one bitmap per entry.
    ASSERT_EQ(faviconIco().size(), 15086u);
    const auto *ico = faviconIco().data();
    // Little-endian readers at a byte offset; u32 joins two 16-bit halves, low half first.
    auto u16 = [&](std::size_t at) { return ico[at] | ico[at + 1] << 8; };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    // The header holds the type at offset 2 and the image count at offset 4; three images are
    // expected, largest first.
    EXPECT_EQ(u16(2), 1);  // icon
    ASSERT_EQ(u16(4), 3);
    const int sizes[] = {48, 32, 16};
    for (int i = 0; i < 3; ++i) {
        // Entry i starts at 6 + 16 * i; its first byte is the width.
        const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
        const int s = sizes[i];
        EXPECT_EQ(ico[entry], s);
        EXPECT_EQ(u16(entry + 6), 32);  // bits per pixel
        // The AND mask pads each row to a multiple of 4 bytes: for s = 48 that is (48 + 31) / 32 *
        // 4 = 8 bytes a row, 384 in all, so the entry size is 40 + 9216 + 384 = 9640.
        const int mask = (s + 31) / 32 * 4 * s;
        EXPECT_EQ(u32(entry + 8), 40 + s * s * 4 + mask);
        const auto off = static_cast<std::size_t>(u32(entry + 12));
        EXPECT_EQ(u32(off), 40);         // BITMAPINFOHEADER
        // A bitmap in an ICO records twice the icon's height, since it covers image and mask: 96
        // for the 48-pixel icon.
        EXPECT_EQ(u32(off + 8), 2 * s);  // image and mask
    }

    for (bool br : {false, true}) {
        // Every method, POST included, gets the icon; HEAD gets the same head with no body bytes
        // after it.
        for (auto method : {http::verb::get, http::verb::post, http::verb::head}) {
            Fields headers;
            if (br) headers.emplace_back("Accept-Encoding", "gzip, br");
            auto a = run(favicon, "/favicon.ico", headers, method);
            auto want = br ? faviconIcoBr() : faviconIco();
            EXPECT_EQ(a.status(), 200u);
            EXPECT_EQ(a["Content-Type"], "image/vnd.microsoft.icon");
            EXPECT_EQ(a["Content-Length"], std::to_string(want.size()));
            if (method == http::verb::head) {
                EXPECT_EQ(a.leftover, 0u);
            } else {
                EXPECT_EQ(a.body(), std::string(want.begin(), want.end()));
            }
            // Empty means the field is absent, so the plain icon carries neither Content-Encoding
            // nor Vary.
            EXPECT_EQ(a["Content-Encoding"], br ? "br" : "");
            EXPECT_EQ(a["Vary"], br ? "Accept-Encoding" : "");
            // The icon answer carries no security headers and no Last-Modified.
            EXPECT_TRUE(securityHeaders(a).empty());
            EXPECT_FALSE(a.has("Last-Modified"));
        }
    }
}

TEST_F(StaticContent, DownloadArea) {
    // The download area is a handler of its own, built from downloadDir in the options.
    auto downloads = downloadHandler(options_);
    auto index = run(downloads, "/download/");
    EXPECT_EQ(index.status(), 200u);
    EXPECT_EQ(index.body(), "<p>downloads</p>");
    EXPECT_EQ(securityHeaders(index), expectedSecurity());

    // A directory without the trailing slash redirects with a relative Location that keeps the
    // query; with the slash and no index.html it gives 404, never a listing.
    auto sub = run(downloads, "/download/sub?x=1");
    EXPECT_EQ(sub.status(), 301u);
    EXPECT_EQ(sub["Location"], "sub/?x=1");
    EXPECT_EQ(run(downloads, "/download/sub/").status(), 404u);
    EXPECT_EQ(run(downloads, "/download/index.html")["Location"], "./");
    EXPECT_EQ(run(downloads, "/download/x.zip")["Content-Type"], "application/zip");
    // An absolute-form target is handled like its path, for files and for the redirect.
    EXPECT_EQ(run(downloads, "https://node1:8443/download/x.zip").body(), "PK\x03\x04");
    EXPECT_EQ(run(downloads, "https://node1:8443/download/sub?x=1")["Location"], "sub/?x=1");
    // "/download/../outside.txt" must not reach the file above the download root.
    EXPECT_EQ(run(downloads, "/download/../outside.txt").status(), 404u);

    // Without the prefix: the plain not-found answer.
    for (const char *target : {"/elsewhere/x", "/%64ownload/x.zip"}) {
        auto plain = run(downloads, target);
        EXPECT_EQ(plain.status(), 404u) << target;
        EXPECT_EQ(plain.body(), kNotFound) << target;
        EXPECT_TRUE(securityHeaders(plain).empty()) << target;
    }
}

// For a file, a missing file and a directory redirect, HEAD matches GET's status, type and length
// and sends no body bytes.
TEST_F(StaticContent, HeadSendsHeadersOnly) {
    for (const char *target : {"/big.txt", "/missing", "/sub"}) {
        auto get = run(site_, target);
        auto head = run(site_, target, {}, http::verb::head);
        EXPECT_EQ(head.status(), get.status()) << target;
        EXPECT_EQ(head["Content-Length"], std::to_string(get.body().size())) << target;
        EXPECT_EQ(head["Content-Type"], get["Content-Type"]) << target;
        EXPECT_EQ(head.leftover, 0u) << target;
    }
}

TEST_F(StaticContent, ByteRanges) {
    struct Case {
        const char *range;
        unsigned status;
        std::string body;
        const char *contentRange;
    };
    const Case cases[] = {
        {"bytes=2-5", 206, "cdef", "bytes 2-5/26"},
        {"bytes=-3", 206, "xyz", "bytes 23-25/26"},
        {"bytes=20-", 206, "uvwxyz", "bytes 20-25/26"},
        {"bytes=0-0,0-25", 200, kAlphabet, ""},  // more than the file: all of it
        {"bytes=26-", 416, "invalid range: failed to overlap\n", "bytes */26"},
        {"bytes=x", 416, "invalid range\n", "bytes */26"},
    };
    for (const auto &c : cases) {
        auto a = run(site_, "/big.txt", {{"Range", c.range}});
        EXPECT_EQ(a.status(), c.status) << c.range;
        EXPECT_EQ(a.body(), c.body) << c.range;
        EXPECT_EQ(a["Content-Range"], c.contentRange) << c.range;
        // A 416 answer's type is not checked, as its body is a plain error line.
        if (c.status != 416) {
            EXPECT_EQ(a["Content-Type"], "text/plain; charset=utf-8") << c.range;
        }
    }

    // Two ranges give a multipart answer; the boundary is read from Content-Type and must be at
    // least 16 characters.
    auto multi = run(site_, "/big.txt", {{"Range", "bytes=0-1,4-5"}});
    ASSERT_EQ(multi.status(), 206u);
    const std::string prefix = "multipart/byteranges; boundary=";
    const std::string type = multi["Content-Type"];
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const std::string b = type.substr(prefix.size());
    EXPECT_GE(b.size(), 16u);
    EXPECT_EQ(multi.body(),
              "--" + b +
                  "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                  "ab\r\n--" +
                  b +
                  "\r\nContent-Range: bytes 4-5/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                  "ef\r\n--" +
                  b + "--\r\n");

    // Parts too large to gather in memory: the whole file instead.
    {
        // Creating the file and resizing it gives 5 << 20 = 5242880 bytes without writing them.
        std::ofstream(dir_ / "site/large.bin").close();
        fs::resize_file(dir_ / "site/large.bin", 5 << 20);
    }
    // The two parts cover 5000000 bytes, less than the file, yet the answer is the whole file with
    // 200.
    auto large = run(site_, "/large.bin", {{"Range", "bytes=0-2999999,3000000-4999999"}});
    EXPECT_EQ(large.status(), 200u);
    EXPECT_EQ(large.body().size(), 5u << 20);
}

// A multipart answer is written part by part from the file or the kept copy, as a single
// range is; its bytes are those of the body built whole: each part's delimiter, Content-Range
// and Content-Type, its bytes, the closing delimiter, and a Content-Length that counts them.
TEST_F(StaticContent, MultipartAnswerStreamedFromFileOrKeptCopy) {
    constexpr std::size_t kSize = 300000;  // parts span several reads of the file
    std::string content(kSize, '\0');
    // Each byte is 'a' + (i * 7) % 26, so neighbouring offsets differ and a part taken from the
    // wrong place shows up.
    for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
    write("site/parts.txt", content);
    const std::string path = (dir_ / "site/parts.txt").string();
    const std::string type = "text/plain; charset=utf-8";
    // Each ByteRange is a start and a length: {100000, 150001} asks for bytes 100000 to 250000,
    // and {299990, 10} ends on the file's last byte, 299999.
    const ByteRange ranges[] = {{1, 70000}, {100000, 150001}, {299990, 10}};
    std::string asked = "bytes=";
    for (const auto &r : ranges)
        asked += std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + ",";
    // Drops the comma left after the last range.
    asked.pop_back();

    // heads[0] collects the fields of the answer read from the file, heads[1] those from the kept
    // copy.
    std::string heads[2];
    for (const bool kept : {false, true}) {
        // The second round keeps the file first, so the same request is answered from memory.
        if (kept) keep(path, type);
        auto a = run(site_, "/parts.txt", {{"Range", asked}});
        ASSERT_EQ(a.status(), 206u) << kept;
        const std::string prefix = "multipart/byteranges; boundary=";
        ASSERT_EQ(a["Content-Type"].rfind(prefix, 0), 0u) << kept;
        const std::string b = a["Content-Type"].substr(prefix.size());
        std::string want;
        for (const auto &r : ranges) {
            // The first part starts with its delimiter; each later one is preceded by CRLF, the
            // line end that closes the previous part's bytes.
            want += (want.empty() ? "--" : "\r\n--") + b + "\r\nContent-Range: bytes " +
                    std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
                    std::to_string(kSize) + "\r\nContent-Type: " + type + "\r\n\r\n" +
                    content.substr(r.start, r.length);
        }
        want += "\r\n--" + b + "--\r\n";
        EXPECT_EQ(a.body(), want) << kept;
        EXPECT_EQ(a["Content-Length"], std::to_string(want.size())) << kept;
        // Date and Content-Type are left out since the time and the boundary can differ between
        // the two answers; all other fields must match.
        for (const auto &f : a.res)
            if (f.name() != http::field::date && f.name() != http::field::content_type)
                heads[kept] += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    }
    EXPECT_EQ(heads[0], heads[1]);
}

// A file dated later than the answer is dated by the answer's Date, and a browser that
// revalidates with that date is not told "not modified" for bytes that have changed since.
TEST_F(StaticContent, FileDatedAheadIsDatedByTheAnswer) {
    const std::string path = (dir_ / "site/ahead.txt").string();
    for (const bool kept : {false, true}) {
        write("site/ahead.txt", "first");
        // The file is dated 86400 seconds ahead of now.
        setMtime("site/ahead.txt", std::time(nullptr) + 86400);
        if (kept) keep(path, "text/plain; charset=utf-8");
        // The time before the request is the lower bound for the Last-Modified the answer gives.
        const std::time_t before = std::time(nullptr);
        auto a = run(site_, "/ahead.txt");
        ASSERT_EQ(a.status(), 200u) << kept;
        const std::string lm = a["Last-Modified"];
        const auto lmTime = parseHttpDate(lm), date = parseHttpDate(a["Date"]);
        ASSERT_TRUE(lmTime && date) << lm;
        EXPECT_GE(*lmTime, before) << kept;
        EXPECT_LE(*lmTime, *date) << kept;

        // Its real time is unknown: no date given back proves it unchanged.
        EXPECT_EQ(run(site_, "/ahead.txt", {{"If-Modified-Since", lm}}).status(), 200u) << kept;
        // If-Range with that same date must not turn into a partial answer, since the date does
        // not prove the bytes unchanged.
        auto ranged = run(site_, "/ahead.txt", {{"Range", "bytes=0-1"}, {"If-Range", lm}});
        EXPECT_EQ(ranged.status(), 200u) << kept;
        EXPECT_EQ(ranged.body(), "first") << kept;

        // Changed after that answer (later than its date, but before the time it carried
        // once): the new bytes.
        write("site/ahead.txt", "second");
        // The new time is one second ahead: after the first answer's Date but before the day-ahead
        // time the file had.
        setMtime("site/ahead.txt", std::time(nullptr) + 1);
        if (kept) keep(path, "text/plain; charset=utf-8");
        // The old Last-Modified must not yield 304, as the bytes have changed since.
        auto after = run(site_, "/ahead.txt", {{"If-Modified-Since", lm}});
        EXPECT_EQ(after.status(), 200u) << kept;
        EXPECT_EQ(after.body(), "second") << kept;
    }
}

TEST_F(StaticContent, ConditionalRequests) {
    const std::string lm = "Tue, 04 Mar 2025 09:05:06 GMT";
    const std::string earlier = "Tue, 04 Mar 2025 09:05:05 GMT";
    EXPECT_EQ(run(site_, "/big.txt")["Last-Modified"], lm);
    struct Case {
        Fields headers;
        unsigned status;
    };
    // The second date is the same instant in the older RFC 850 form; If-None-Match, when present,
    // is used and If-Modified-Since is then ignored, and an If-Range that is an entity tag or a
    // different date gives the whole file.
    const Case cases[] = {
        {{{"If-Modified-Since", lm}}, 304},
        {{{"If-Modified-Since", "Tuesday, 04-Mar-25 09:05:06 GMT"}}, 304},
        {{{"If-Modified-Since", earlier}}, 200},
        {{{"If-Modified-Since", "not a date"}}, 200},
        {{{"If-Unmodified-Since", earlier}}, 412},
        {{{"If-Unmodified-Since", lm}}, 200},
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", lm}}, 200},
        {{{"If-Match", "\"abc\""}}, 412},
        {{{"If-Match", "*"}}, 200},
        {{{"Range", "bytes=0-1"}, {"If-Range", lm}}, 206},
        {{{"Range", "bytes=0-1"}, {"If-Range", earlier}}, 200},
        {{{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 200},
    };
    for (const auto &c : cases) {
        auto a = run(site_, "/big.txt", c.headers);
        // The label names only the first header of each case.
        std::string label = c.headers[0].first + ": " + c.headers[0].second;
        EXPECT_EQ(a.status(), c.status) << label;
        EXPECT_EQ(securityHeaders(a), expectedSecurity()) << label;
        if (c.status == 304) {
            EXPECT_EQ(a.body(), "") << label;
            EXPECT_EQ(a["Last-Modified"], lm) << label;
            // A 304 keeps Last-Modified but carries no body and no Content-Length.
            EXPECT_FALSE(a.has("Content-Length")) << label;
        }
        if (c.status == 200) {
            EXPECT_EQ(a.body(), kAlphabet) << label;
        }
    }
    // For POST, If-None-Match "*" gives 412 instead of 304, and If-Modified-Since has no effect.
    EXPECT_EQ(run(site_, "/big.txt", {{"If-None-Match", "*"}}, http::verb::post).status(), 412u);
    EXPECT_EQ(run(site_, "/big.txt", {{"If-Modified-Since", lm}}, http::verb::post).status(), 200u);
}

// A kept file's whole-file and 304 answers have their head written out as text: it must be
// byte for byte the head the same file gets, field by field, before it is kept.
TEST_F(StaticContent, KeptFileAnswersAreTheBytesOfTheGeneralPath) {
    const std::string lm = "Tue, 04 Mar 2025 09:05:06 GMT";
    write("site/kept.js", "console.log('kept');");
    write("site/kept.js.br", "kept br bytes");
    write("site/notime.txt", "no time");
    setMtime("site/kept.js", kMtime);
    setMtime("site/kept.js.br", kMtime);
    // A modification time of 0 is the "no time" case.
    setMtime("site/notime.txt", 0);
    const std::string root = (dir_ / "site").string();
    const std::pair<const char *, const char *> files[] = {
        {"/kept.js", "text/javascript; charset=utf-8"},
        {"/kept.js.br", "text/javascript; charset=utf-8"},
        {"/notime.txt", "text/plain; charset=utf-8"},
    };
    // A change of ctime keeps a file out of the cache (too recent to trust); keeping it by
    // hand then puts the next answer on the kept path.
    auto forget = [&] {
        // Setting the mode a file already has still changes its ctime, which is how each case
        // starts from the general path.
        for (const auto &f : files) ASSERT_EQ(chmod((root + f.first).c_str(), 0644), 0);
    };
    auto keepAll = [&] {
        for (const auto &[name, type] : files) keep(root + name, type);
    };
    // "\r\nDate: " is 8 characters and an IMF-fixdate is 29, so the date is replaced by a marker
    // and two answers given at different seconds can be compared.
    auto withoutDate = [](std::string w) {
        auto at = w.find("\r\nDate: ");
        return at == std::string::npos ? w : w.replace(at + 8, 29, "<date>");
    };
    struct Case {
        const char *what;
        http::verb method;
        unsigned version;
        std::string target;
        Fields headers;
    };
    // The cases vary connection handling, HTTP version, method, encoding, conditions, a file
    // without time and a Host the policy cannot hold.
    const Case cases[] = {
        {"keep-alive", http::verb::get, 11, "/kept.js", {}},
        {"close", http::verb::get, 11, "/kept.js", {{"Connection", "close"}}},
        {"HTTP/1.0", http::verb::get, 10, "/kept.js", {}},
        {"HTTP/1.0 keep-alive", http::verb::get, 10, "/kept.js", {{"Connection", "keep-alive"}}},
        {"HEAD", http::verb::head, 11, "/kept.js", {}},
        {"POST", http::verb::post, 11, "/kept.js", {}},
        {"brotli", http::verb::get, 11, "/kept.js", {{"Accept-Encoding", "br"}}},
        {"304", http::verb::get, 11, "/kept.js", {{"If-Modified-Since", lm}}},
        {"brotli 304", http::verb::head, 10, "/kept.js", {{"Accept-Encoding", "br"}, {"If-None-Match", "*"}}},
        {"no time", http::verb::get, 11, "/notime.txt", {}},
        {"host outside the policy", http::verb::get, 11, "/kept.js", {{"Host", "a;b"}}},
    };
    // plain is the file server without secureHeaders, so the kept path is checked with and without
    // the security layer.
    const Handler plain = qvoFileServer(options_, root);
    const Handler *const handlers[] = {&site_, &plain};
    // Both HSTS settings are tried; makeHandlers rebuilds site_ from the changed options.
    for (const unsigned hsts : {31536000u, 0u}) {
        options_.hstsHeader = hsts ? "max-age=" + std::to_string(hsts) : "";
        makeHandlers();
        for (const Handler *h : handlers) {
            for (const auto &c : cases) {
                const std::string label =
                    std::string(c.what) + (h == &plain ? ", unsecured" : "") + (hsts ? "" : ", no HSTS");
                // Headers are applied with set, so a case's Host replaces the default one instead
                // of adding a second.
                auto ask = [&] {
                    auto ex = request(c.target, {}, c.method);
                    ex.req.version(c.version);
                    for (const auto &[k, v] : c.headers) ex.req.set(k, v);
                    return withoutDate(wire(*h, ex));
                };
                // The general answer is taken first, then the files are kept and the same request
                // must give the same bytes.
                forget();
                const std::string general = ask();
                keepAll();
                EXPECT_EQ(ask(), general) << label;
                struct stat st {};
                ASSERT_EQ(stat((root + c.target).c_str(), &st), 0);
                // The lookup proves the file really was kept, so the equal answer came from
                // memory.
                ASSERT_NE(options_.cache->find(root + c.target, FileId::of(st)), nullptr) << label;
                // Each answer must carry a Date field, which withoutDate has masked.
                EXPECT_NE(general.find("\r\nDate: <date>\r\n"), std::string::npos) << label;
            }
        }
    }
}

TEST_F(StaticContent, DirectoriesLinksAndSpecialFiles) {
    struct Case {
        const char *target;
        unsigned status;
        const char *location;
    };
    // A directory without a slash redirects, one without index.html gives 404, an encoded space
    // stays encoded in the Location, and the FIFO and the index.html directory give 404.
    const Case cases[] = {
        {"/sub", 301, "sub/"}, {"/sub/", 404, ""}, {"/withindex/", 200, ""}, {"/my%20dir", 301, "my%20dir/"},
        {"/nested/", 404, ""}, {"/fifo", 404, ""}, {"/missing", 404, ""},
    };
    for (const auto &c : cases) {
        auto a = run(site_, c.target);
        EXPECT_EQ(a.status(), c.status) << c.target;
        EXPECT_EQ(a["Location"], c.location) << c.target;
        if (c.status == 404) {
            EXPECT_EQ(a.body(), kNotFound) << c.target;
        }
    }
    // The decoded name "my dir" reaches the directory and its index.html.
    EXPECT_EQ(run(site_, "/my%20dir/").body(), "spaced");
    // The symlink is followed to README.
    EXPECT_EQ(run(site_, "/alias.txt").body(), "plain words\n");
}

TEST_F(StaticContent, TraversalNeverLeavesTheServedDirectory) {
    package("1.6.0");
    // The targets spell ".." with escapes, backslashes, NUL bytes, invalid escapes, doubled or
    // missing leading slashes, and each must give the plain 404.
    const char *siteTargets[] = {
        "/../outside.txt",
        "/%2e%2e/outside.txt",
        "/%2E%2E%2Foutside.txt",
        "/sub/..%2f..%2foutside.txt",
        "/..%5coutside.txt",
        "/..\\outside.txt",
        "/README%00.txt",
        "/%00",
        "/a%zz",
        "/%",
        "/..",
        "/./../outside.txt",
        "//../outside.txt",
        "..%2foutside.txt",
        "/sub/%2e%2e/%2e%2e/outside.txt",
    };
    for (const char *target : siteTargets) {
        auto a = run(site_, target);
        EXPECT_EQ(a.status(), 404u) << target;
        EXPECT_EQ(a.body(), kNotFound) << target;
    }
    // The version is registered first, so the targets below go through its own handler and not the
    // mux.
    route("/dudared-1.6.0/");
    for (const char *target : {"/dudared-1.6.0/../secret.txt", "/dudared-1.6.0/%2e%2e/%2e%2e/outside.txt",
                               "/dudared-1.6.0/..%2f..%2foutside.txt", "/dudared-1.6.0/..%2fsecret.txt"}) {
        auto a = route(target);
        EXPECT_EQ(a.status(), 404u) << target;
        EXPECT_EQ(a.body(), kNotFound) << target;
    }
}

TEST_F(StaticContent, FaultGivesEmptyAnswerAndPanicLine) {
    package("7.7.7");
    // The version's prefix gets a handler that throws; the unreachable co_return makes the lambda
    // a coroutine.
    router().handle("/dudared-7.7.7/", [](Exchange &) -> asio::awaitable<Reply> {
        throw std::runtime_error("handler broke");
        co_return Upgrade{};
    });
    std::string log;
    Answer mux, files;
    {
        StderrCapture capture;
        mux = run(mux_, "/dudared-7.7.7/x");
        // A Location longer than a header field can hold.
        files = run(site_, "/index.html?" + std::string(70000, 'q'));
        log = capture.text();
    }
    // Both faults leave an empty 200 answer with Content-Length 0, and each handler writes its own
    // tagged line to stderr.
    for (const auto *a : {&mux, &files}) {
        EXPECT_EQ(a->status(), 200u);
        EXPECT_EQ(a->body(), "");
        EXPECT_EQ((*a)["Content-Length"], "0");
    }
    EXPECT_NE(log.find(" [mux] handler broke"), std::string::npos) << log;
    EXPECT_NE(log.find(" [qvofs] "), std::string::npos) << log;
    // The file server's empty answer still carries the security headers.
    EXPECT_EQ(securityHeaders(files), expectedSecurity());
}

TEST_F(StaticContent, SimultaneousFirstRequestsRegisterOnce) {
    package("8.0.0");
    constexpr int kTasks = 8;
    // The latch holds every thread until all eight are ready, so the first requests overlap.
    std::latch start(kTasks);
    std::vector<std::shared_ptr<const Handler>> got(kTasks);
    std::vector<std::thread> threads;
    std::atomic<int> faults{0};
    for (int i = 0; i < kTasks; ++i) {
        threads.emplace_back([&, i] {
            // Even threads ask without the slash and odd ones with it, so both first-request paths
            // run together.
            auto ex = request(i % 2 ? "/dudared-8.0.0/app.js" : "/dudared-8.0.0");
            start.arrive_and_wait();
            try {
                // getRuntime is called directly; any exception it throws is counted, and every
                // thread must get a handler.
                got[static_cast<std::size_t>(i)] = getRuntime(options_, ex);
            } catch (...) {
                ++faults;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(faults.load(), 0);
    for (const auto &h : got) EXPECT_TRUE(h);
    // Afterwards the version's prefix is registered, and a request routed through it serves the
    // package.
    EXPECT_EQ(router().match("/dudared-8.0.0/app.js").pattern, "/dudared-8.0.0/");
    EXPECT_EQ(route("/dudared-8.0.0/app.js").body(), "console.log('8.0.0');");
}

}  // namespace
}  // namespace qvo
