// Path decoding, header tests, dates and byte ranges of the file serving.
#include <gtest/gtest.h>

#include "content/content_types.h"
#include "content/headers.h"
#include "content/serve_content.h"
#include "server/date_header.h"
#include "server/url_path.h"

namespace qvo {
namespace {

TEST(SplitTarget, OriginAndAbsoluteForm) {
    struct Case {
        const char *target, *path, *query;
    };
    const Case cases[] = {
        {"/a/b?x=1&y", "/a/b", "x=1&y"},
        {"/a?", "/a", ""},
        {"/a#frag?no", "/a", ""},
        {"/a?q#frag", "/a", "q"},
        {"https://node1:8443/dl/x.zip?v=2", "/dl/x.zip", "v=2"},
        {"https://node1:8443", "", ""},
        {"https://node1:8443?q", "", "q"},
        {"*", "*", ""},
    };
    for (const auto &c : cases) {
        auto parts = splitTarget(c.target);
        EXPECT_EQ(parts.path, c.path) << c.target;
        EXPECT_EQ(parts.query, c.query) << c.target;
    }
}

// The server routes by this path and answers 400 when there is none; the file handlers
// split the same target with splitTarget, so both must agree on where the path begins.
TEST(RoutePath, OnlyOriginAndAbsoluteFormAreRouted) {
    struct Case {
        const char *target;
        const char *path;  // nullptr: not routed (400)
    };
    const Case cases[] = {
        {"/a/b?x", "/a/b"},
        {"/", "/"},
        {"https://node1:8443/dl/x.zip?v=2", "/dl/x.zip"},
        {"https://node1:8443", "/"},
        // a "/" in the query is not the start of the path
        {"https://node1:8443?next=/a/b", "/"},
        {"https://node1:8443#/frag", "/"},
        {"*", nullptr},
        {"", nullptr},
        {"a/b", nullptr},
        {"://node1/a", nullptr},
    };
    for (const auto &c : cases) {
        auto got = routePath(c.target);
        if (!c.path) {
            EXPECT_FALSE(got) << c.target;
            continue;
        }
        ASSERT_TRUE(got) << c.target;
        EXPECT_EQ(*got, c.path) << c.target;
    }
}

TEST(DecodePath, EscapesOnceAndRefusesMalformed) {
    const std::pair<const char *, const char *> good[] = {
        {"/a%20b", "/a b"}, {"/%2e%2E/x", "/../x"}, {"/a%2fb", "/a/b"},
        {"/%2541", "/%41"}, {"/plain", "/plain"},
    };
    std::string out;
    for (auto [in, want] : good) {
        ASSERT_TRUE(decodePath(in, out)) << in;
        EXPECT_EQ(out, want) << in;
    }
    ASSERT_TRUE(decodePath("/a%00b", out));
    EXPECT_EQ(out, std::string("/a\0b", 4));
    for (const char *bad : {"/%", "/%2", "/%zz", "/%g0", "/a%2"}) EXPECT_FALSE(decodePath(bad, out)) << bad;
}

TEST(PathHelpers, DotDotExtensionAndEscaping) {
    EXPECT_TRUE(hasDotDotElement("/a/../b"));
    EXPECT_TRUE(hasDotDotElement(".."));
    EXPECT_TRUE(hasDotDotElement("/a/.."));
    EXPECT_FALSE(hasDotDotElement("/a/..b/c.."));
    EXPECT_EQ(pathExtension("/a/app.js.br"), ".br");
    EXPECT_EQ(pathExtension("/a.d/file"), "");
    EXPECT_EQ(pathExtension("/a/.hidden"), ".hidden");
    EXPECT_EQ(escapePathElement("my dir?#%\r\n"), "my%20dir%3F%23%25%0D%0A");
    EXPECT_EQ(escapePathElement("a-b_c.d~e:f@g"), "a-b_c.d~e:f@g");
}

TEST(HeaderHas, EveryValueSplitTrimmedExact) {
    http::fields h;
    h.insert(http::field::accept_encoding, "gzip, deflate, br");
    EXPECT_TRUE(headerHas(h, "Accept-Encoding", "br"));
    EXPECT_TRUE(headerHas(h, "Accept-Encoding", "deflate"));
    EXPECT_FALSE(headerHas(h, "Accept-Encoding", "compress"));
    EXPECT_FALSE(headerHas(h, "Vary", "br"));

    const char *notBr[] = {"br;q=1.0", "BR", "brotli", "gzip,br;q=0", ""};
    for (const char *v : notBr) {
        http::fields f;
        f.insert(http::field::accept_encoding, v);
        EXPECT_FALSE(headerHas(f, "Accept-Encoding", "br")) << v;
    }
    http::fields two;
    two.insert(http::field::accept_encoding, "gzip");
    two.insert(http::field::accept_encoding, " \tbr ");
    EXPECT_TRUE(headerHas(two, "Accept-Encoding", "br"));
}

TEST(MimeTable, ExactExtensionWithDot) {
    EXPECT_EQ(qvoMimeType(".js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(qvoMimeType(".html"), "text/html; charset=utf-8");
    EXPECT_EQ(qvoMimeType(".wasm"), "application/wasm");
    EXPECT_EQ(qvoMimeType(".zip"), "application/zip");
    for (const char *absent : {".JS", "js", ".Html", ".ico", ""}) EXPECT_FALSE(qvoMimeType(absent)) << absent;
}

TEST(HttpDate, FormatsAndReadsAllThreeForms) {
    const std::time_t t = 1930381506;  // 2031-03-04 09:05:06 UTC
    EXPECT_EQ(httpDate(t), "Tue, 04 Mar 2031 09:05:06 GMT");
    EXPECT_EQ(parseHttpDate("Tue, 04 Mar 2031 09:05:06 GMT"), t);
    EXPECT_EQ(parseHttpDate("Tuesday, 04-Mar-31 09:05:06 GMT"), t);
    EXPECT_EQ(parseHttpDate("Tue Mar  4 09:05:06 2031"), t);
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    for (const char *bad : {"", "yesterday", "Tue, 04 Foo 2031 09:05:06 GMT", "Tue, 04 Mar 2031 25:05:06 GMT",
                            "Tue, 04 Mar 2031 09:05:06 GMT trailing", "1930381506"})
        EXPECT_FALSE(parseHttpDate(bad)) << bad;
}

TEST(ParseRange, Table) {
    struct Case {
        const char *header;
        RangeSpec::Status status;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // start, length
    };
    const Case cases[] = {
        {"bytes=0-4", RangeSpec::Ok, {{0, 5}}},
        {"bytes=5-", RangeSpec::Ok, {{5, 5}}},
        {"bytes=-3", RangeSpec::Ok, {{7, 3}}},
        {"bytes=-30", RangeSpec::Ok, {{0, 10}}},
        {"bytes=8-100", RangeSpec::Ok, {{8, 2}}},
        {"bytes= 0-1 , 4-5", RangeSpec::Ok, {{0, 2}, {4, 2}}},
        {"bytes=0-1,20-30", RangeSpec::Ok, {{0, 2}}},
        {"bytes=", RangeSpec::Ok, {}},
        {"bytes=10-", RangeSpec::NoOverlap, {}},
        {"bytes=-0", RangeSpec::NoOverlap, {}},
        {"bytes=20-30,40-", RangeSpec::NoOverlap, {}},
        {"bytes=5-4", RangeSpec::Invalid, {}},
        {"bytes=a-b", RangeSpec::Invalid, {}},
        {"bytes=1", RangeSpec::Invalid, {}},
        {"bytes=--1", RangeSpec::Invalid, {}},
        {"bytes=+1-2", RangeSpec::Invalid, {}},
        {"bytes=99999999999999999999-", RangeSpec::Invalid, {}},
        {"items=0-1", RangeSpec::Invalid, {}},
    };
    for (const auto &c : cases) {
        auto got = parseRange(c.header, 10);
        EXPECT_EQ(got.status, c.status) << c.header;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        for (auto r : got.ranges) ranges.emplace_back(r.start, r.length);
        EXPECT_EQ(ranges, c.ranges) << c.header;
    }
    EXPECT_EQ(parseRange("bytes=0-", 0).status, RangeSpec::NoOverlap);
}

}  // namespace
}  // namespace qvo
