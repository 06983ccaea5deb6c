// HTTP dates and the conditional and Range headers, through the content serving of one
// file: every answer is one the server may give, its body is the file's bytes it claims to
// be, and every date that parses prints and parses back to the same time.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "content/serve_content.h"
#include "fuzz_input.h"
#include "posix_util.h"
#include "server/date_header.h"

namespace {

namespace http = qvo::http;

constexpr std::string_view content = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::time_t fileTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

void check(bool ok) {
    if (!ok) std::abort();
}

int contentFd() {
    static const int fd = [] {
        int f = ::memfd_create("content", MFD_CLOEXEC);
        check(f >= 0 && ::write(f, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
        return f;
    }();
    return fd;
}

std::string drain(http::message_generator &gen) {
    std::string out;
    while (!gen.is_done()) {
        qvo::error_code ec;
        auto bufs = gen.prepare(ec);
        check(!ec);
        std::size_t n = 0;
        for (auto b : bufs) {
            out.append(static_cast<const char *>(b.data()), b.size());
            n += b.size();
        }
        gen.consume(n);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto f = fuzzin::fields(data, size, 7);
    for (std::size_t i = 3; i < 6; ++i)
        if (auto t = qvo::parseHttpDate(f[i])) check(qvo::parseHttpDate(qvo::httpDate(*t)) == *t);

    const bool head = f[0].starts_with('H');
    const std::string_view method = head ? "HEAD" : f[0].starts_with('P') ? "POST" : "GET";
    auto req = fuzzin::parseRequest(method, "/file.txt",
                                    {{"If-Match", f[1]},
                                     {"If-None-Match", f[2]},
                                     {"If-Modified-Since", f[3]},
                                     {"If-Unmodified-Since", f[4]},
                                     {"If-Range", f[5]},
                                     {"Range", f[6]}});
    if (!req) return 0;
    qvo::Exchange ex;
    ex.req = std::move(*req);

    struct stat st {};
    check(::fstat(contentFd(), &st) == 0);
    // A file without a known time (the epoch) takes the other branches.
    st.st_mtim.tv_sec = f[0].find('z') != std::string_view::npos ? 0 : fileTime;
    node::UniqueFd fd(::dup(contentFd()));
    auto gen = qvo::serveContent(ex, std::move(fd), st, "/file.txt", "text/plain; charset=utf-8", false);
    const std::string wire = drain(gen);

    http::response_parser<http::string_body> p;
    p.skip(head);
    p.eager(true);
    qvo::error_code ec;
    p.put(qvo::asio::buffer(wire.data(), wire.size()), ec);
    check(!ec && p.is_done());
    const auto &res = p.get();
    const std::string &body = res.body();
    switch (res.result_int()) {
        case 200: check(head || body == content); break;
        case 206: {
            const std::string_view type = res[http::field::content_type];
            if (type.starts_with("multipart/byteranges")) break;
            unsigned long long first = 0, last = 0, total = 0;
            const std::string range(res[http::field::content_range]);
            check(std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3);
            check(total == content.size() && first <= last && last < total);
            check(head || body == content.substr(first, last - first + 1));
            break;
        }
        case 304: check(body.empty()); break;
        case 412:
        case 416: break;
        default: std::abort();
    }
    return 0;
}
