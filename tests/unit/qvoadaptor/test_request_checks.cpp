// What a hostile client may send in a request head, the text it may put into the log, and
// the byte ranges it may ask for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "content/serve_content.h"
#include "log_text.h"
#include "server/request_checks.h"
#include "session/upgrade.h"

namespace qvo {
namespace {

// In this table every host with plain true is also valid, so plainHostPort is the stricter check.
// The other entries are accepted by validHost but refused by plainHostPort: empty, trailing colon,
// ';', underscore, percent-escape and bracketed non-IPv6.
TEST(RequestChecks, Hosts) {
    struct Case {
        const char *host;
        bool valid, plain;  // validHost, plainHostPort
    };
    const Case cases[] = {
        {"node1", true, true},        {"node1.example.org:8443", true, true},
        {"10.1.2.3:443", true, true}, {"[::1]:9443", true, true},
        {"[fe80::1]", true, true},    {"", true, false},
        {"node1:", true, false},      {"a;script-src", true, false},
        {"under_score", true, false}, {"%41bc", true, false},
        {"[v1.fe]", true, false},     {"x; script-src *; default-src *", false, false},
        {"a b", false, false},        {"user@host", false, false},
        {"host:80a", false, false},   {"host:80:81", false, false},
        {"[::1", false, false},       {"[::1]x", false, false},
        {"[nothex]", false, false},   {"[fe80::1%eth0]", false, false},
        {"%4", false, false},         {"host/path", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(validHost(c.host), c.valid) << c.host;
        EXPECT_EQ(plainHostPort(c.host), c.plain) << c.host;
    }
}

// nullopt means the head is accepted. A duplicated host, an unparsable host, or a repeated or
// extra transfer coding gives bad_request. A coding that is not chunked alone gives
// not_implemented. The cases also show that case, surrounding blanks and empty list elements are
// ignored.
TEST(RequestChecks, HeadsRefused) {
    using Fields = std::vector<std::pair<http::field, const char *>>;
    struct Case {
        const char *name;
        Fields fields;
        std::optional<http::status> refused;
    };
    const auto bad = http::status::bad_request;
    const auto unknown = http::status::not_implemented;
    const Case cases[] = {
        {"plain", {{http::field::host, "node1"}}, std::nullopt},
        {"no host", {}, std::nullopt},
        {"two hosts", {{http::field::host, "a"}, {http::field::host, "a"}}, bad},
        {"bad host", {{http::field::host, "a b"}}, bad},
        {"chunked", {{http::field::transfer_encoding, "chunked"}}, std::nullopt},
        {"CHUNKED", {{http::field::transfer_encoding, " CHUNKED "}}, std::nullopt},
        {"chunked, identity", {{http::field::transfer_encoding, "chunked, identity"}}, bad},
        {"chunked twice", {{http::field::transfer_encoding, "chunked, chunked"}}, bad},
        {"over two lines",
         {{http::field::transfer_encoding, "chunked"}, {http::field::transfer_encoding, "gzip"}},
         bad},
        {"xchunked", {{http::field::transfer_encoding, "xchunked"}}, unknown},
        {"gzip, chunked", {{http::field::transfer_encoding, "gzip, chunked"}}, unknown},
        {"empty elements", {{http::field::transfer_encoding, ", ,chunked"}}, std::nullopt},
    };
    for (const auto &c : cases) {
        http::fields head;
        for (const auto &[f, v] : c.fields) head.insert(f, v);
        EXPECT_EQ(refuseRequestHead(head), c.refused) << c.name;
    }
}

TEST(RequestChecks, WebSocketKeysAndCloseCodes) {
    EXPECT_TRUE(validWebSocketKey("dGhlIHNhbXBsZSBub25jZQ=="));
    // The key is refused when empty, of the wrong length, missing padding, carrying a non-base64
    // character, or over-padded.
    for (const char *bad :
         {"", "short", "AAAAAAAAAAAAAAAAAAAA", "dGhlIHNhbXBsZSBub25jZQ",
          "dGhlIHNhbXBsZSBub25j!Q==", "dGhlIHNhbXBsZSBub25jZQ===", "dGhlIHNhbXBsZSBub25jZ==="})
        EXPECT_FALSE(validWebSocketKey(bad)) << bad;
    // This table accepts codes up to 4999, including 0, and refuses 5000 and above.
    for (std::uint16_t ok : {0, 1000, 3000, 4999}) EXPECT_TRUE(validCloseCode(ok)) << ok;
    for (std::uint16_t bad : {5000, 65535}) EXPECT_FALSE(validCloseCode(bad)) << bad;
}

TEST(LogSafe, EscapesAndCuts) {
    EXPECT_EQ(logSafe("1.2.3"), "1.2.3");
    // Control bytes, the backslash, DEL and bytes above 0x7F each become a four-character \xNN
    // escape, while printable ASCII is kept.
    EXPECT_EQ(logSafe("a\r\nExiting\x1b[2J\\ \x7f\xc3\xa9"),
              "a\\x0d\\x0aExiting\\x1b[2J\\x5c \\x7f\\xc3\\xa9");
    EXPECT_EQ(logSafe(std::string("a\0b", 3)), "a\\x00b");
    const std::string fits(kLogTextMax, 'v');
    EXPECT_EQ(logSafe(fits), fits);
    // fits holds kLogTextMax bytes and passes unchanged. One more byte gives 257, so kLogTextMax
    // is 256, and the suffix reports the full input length.
    EXPECT_EQ(logSafe(fits + "w"), fits + "...(257 bytes)");
    // The cut counts the text's bytes, not the escaped ones.
    const std::string escaped = logSafe(std::string(1000, '\n'));
    EXPECT_TRUE(escaped.ends_with("\\x0a...(1000 bytes)")) << escaped;
    // The first 256 newlines each become four characters, so the output is 4 * 256 bytes plus the
    // suffix.
    EXPECT_EQ(escaped.size(), 4 * kLogTextMax + std::string("...(1000 bytes)").size());
}

// The table expects overlapping ranges to merge: {0,6} and {2,7} cover bytes 0 to 8, giving {0,9}.
// Ranges that only touch stay apart. With no merge the asked order is kept, but when merging
// happens the expected output is sorted by start, as in the last case.
TEST(CoalesceRanges, Table) {
    using R = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // start, length
    struct Case {
        R asked, sent;
    };
    const Case cases[] = {
        {{{0, 5}}, {{0, 5}}},
        {{{20, 2}, {0, 2}}, {{20, 2}, {0, 2}}},           // apart: as asked, in the asked order
        {{{0, 6}, {2, 7}}, {{0, 9}}},                     // overlapping
        {{{3, 2}, {0, 3}}, {{3, 2}, {0, 3}}},             // touching only
        {{{3, 4}, {0, 5}}, {{0, 7}}},                     // overlapping, out of order
        {{{0, 1}, {0, 1}, {0, 1}}, {{0, 1}}},             // the same range again and again
        {{{10, 5}, {0, 2}, {12, 1}}, {{0, 2}, {10, 5}}},  // contained
    };
    for (const auto &c : cases) {
        std::vector<ByteRange> in;
        for (auto [s, l] : c.asked) in.push_back({s, l});
        R got;
        for (auto r : coalesceRanges(in)) got.emplace_back(r.start, r.length);
        EXPECT_EQ(got, c.sent);
    }
}

}  // namespace
}  // namespace qvo
