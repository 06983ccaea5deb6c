/*
 * Checks parseProxyHeader against PROXY protocol version 1 text lines and version 2 binary
 * headers, with the helpers building the wire bytes. Every case is fed in growing prefixes, so the
 * test pins both the verdict and the point where it may first be given. A prefix that cannot yet
 * be judged must yield State::More with a total byte count to wait for. A complete header must
 * yield State::Done with its exact length and the decoded ProxyHeader. A bad one must yield
 * State::Bad with a fixed reason string. A socket test checks that a caller reading only the
 * requested counts never consumes the TLS bytes after the header.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "byte_strings.h"
#include "server/proxy_header.h"

namespace qvo {
namespace {

using bytetest::Bytes;
using bytetest::cat;
using State = ProxyParse::State;

// What follows the header on the wire: the start of a TLS ClientHello record.
const Bytes clientHello{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC};

// Copies the characters as raw bytes, with no terminator added, so text lines can be joined with
// binary pieces by cat.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A version 2 header: signature, version/command, family/transport, length (that of body
// unless given), body.
Bytes v2(std::uint8_t verCmd, std::uint8_t famProto, const Bytes &body, int len = -1) {
    // A negative len means the true body size; any other value lets a case declare a length that
    // differs from the body it carries. The cast keeps the low 16 bits, so a 12-byte body gives
    // the length bytes 0x00, 0x0C.
    const auto n = static_cast<std::uint16_t>(len < 0 ? body.size() : static_cast<std::size_t>(len));
    // The fixed part is always 16 bytes: the signature, then verCmd, then famProto, then the body
    // length in big-endian order. The refused cases further down rely on this size.
    Bytes b{0x0D,
            0x0A,
            0x0D,
            0x0A,
            0x00,
            0x0D,
            0x0A,
            0x51,
            0x55,
            0x49,
            0x54,
            0x0A,
            verCmd,
            famProto,
            static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n & 0xFF)};
    // The body follows straight after the fixed part, so a body shorter than the declared length
    // leaves the header unfinished.
    return cat({b, body});
}

// Each TLV is a type byte, a two-byte big-endian value length and the value. For example,
// tlv(0x01, "h2") gives 0x01, 0x00, 0x02, 'h', '2', which is five bytes.
Bytes tlv(std::uint8_t type, const Bytes &value) {
    return cat({{type, static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())},
                value});
}

// 192.0.2.10:56324 -> 198.51.100.7:443
const Bytes inetBlock{192, 0, 2, 10, 198, 51, 100, 7, 0xDC, 0x04, 0x01, 0xBB};
// 2001:db8::10:56324 -> 2001:db8::7:443
const Bytes inet6Block{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0x10, 0x20, 0x01,
                       0x0D, 0xB8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0xDC, 0x04, 0x01, 0xBB};

// Builds the expected result for a header that carries addresses. The command is not set and keeps
// the ProxyHeader default, which the parsed v2 proxy headers must also match.
ProxyHeader via(unsigned version, ProxyFamily family, const char *src, unsigned short srcPort,
                const char *dst, unsigned short dstPort) {
    ProxyHeader h;
    h.version = version;
    h.family = family;
    h.source = {asio::ip::make_address(src), srcPort};
    h.destination = {asio::ip::make_address(dst), dstPort};
    return h;
}

// Builds the expected result for forms whose addresses are ignored: source and destination stay
// default-constructed, and these are the cases that expect keepPeer() to be true.
ProxyHeader own(unsigned version, ProxyCommand command, ProxyFamily family) {
    ProxyHeader h;
    h.version = version;
    h.command = command;
    h.family = family;
    return h;
}

// Holds one header that must parse, the header it must decode to, and whether keepPeer() must
// report true for it.
struct Valid {
    const char *name;
    Bytes header;
    ProxyHeader want;
    bool keepPeer;
};

// Each case is a complete header on its own; the tests append clientHello themselves.
std::vector<Valid> validHeaders() {
    const std::string ffff = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    const ProxyHeader inet = via(2, ProxyFamily::Tcp4, "192.0.2.10", 56324, "198.51.100.7", 443);
    // One TLV pads the body to exactly proxyV2BodyMax: 12 address bytes, a 3-byte TLV head and
    // proxyV2BodyMax - 15 zero bytes.
    Bytes atBound = cat({inetBlock, tlv(0x04, Bytes(proxyV2BodyMax - inetBlock.size() - 3, 0))});
    return {
        {"v1 TCP4", text("PROXY TCP4 192.0.2.10 198.51.100.7 56324 443\r\n"),
         via(1, ProxyFamily::Tcp4, "192.0.2.10", 56324, "198.51.100.7", 443), false},
        {"v1 TCP4 extremes", text("PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n"),
         via(1, ProxyFamily::Tcp4, "0.0.0.0", 0, "255.255.255.255", 65535), false},
        {"v1 TCP6", text("PROXY TCP6 2001:db8::10 2001:DB8::7 56324 443\r\n"),
         via(1, ProxyFamily::Tcp6, "2001:db8::10", 56324, "2001:db8::7", 443), false},
        {"v1 TCP6 longest", text("PROXY TCP6 " + ffff + " " + ffff + " 65535 65535\r\n"),
         via(1, ProxyFamily::Tcp6, ffff.c_str(), 65535, ffff.c_str(), 65535), false},
        {"v1 TCP6 mapped", text("PROXY TCP6 ::ffff:192.0.2.10 :: 1 2\r\n"),
         via(1, ProxyFamily::Tcp6, "::ffff:192.0.2.10", 1, "::", 2), false},
        {"v1 UNKNOWN", text("PROXY UNKNOWN\r\n"), own(1, ProxyCommand::Proxy, ProxyFamily::Unspec), true},
        {"v1 UNKNOWN with addresses", text("PROXY UNKNOWN ffff:: :: 1 2 what ever\r\n"),
         own(1, ProxyCommand::Proxy, ProxyFamily::Unspec), true},
        {"v1 107 bytes", text("PROXY UNKNOWN " + std::string(91, 'x') + "\r\n"),
         own(1, ProxyCommand::Proxy, ProxyFamily::Unspec), true},
        {"v2 TCP4", v2(0x21, 0x11, inetBlock), inet, false},
        {"v2 TCP4 with TLVs",
         v2(0x21, 0x11,
            cat({inetBlock, tlv(0x01, text("h2")), tlv(0x02, text("node.example")), tlv(0x04, {}),
                 tlv(0xEE, Bytes(40, 0xAA)), tlv(0x04, {})})),
         inet, false},
        {"v2 TCP4 at the length bound", v2(0x21, 0x11, atBound), inet, false},
        {"v2 TCP6", v2(0x21, 0x21, inet6Block),
         via(2, ProxyFamily::Tcp6, "2001:db8::10", 56324, "2001:db8::7", 443), false},
        {"v2 LOCAL", v2(0x20, 0x00, {}), own(2, ProxyCommand::Local, ProxyFamily::Unspec), true},
        {"v2 LOCAL with addresses", v2(0x20, 0x11, cat({inetBlock, tlv(0x01, text("h2"))})),
         own(2, ProxyCommand::Local, ProxyFamily::Unspec), true},
        {"v2 UNSPEC", v2(0x21, 0x00, Bytes(7, 0x55)), own(2, ProxyCommand::Proxy, ProxyFamily::Unspec), true},
        {"v2 UNIX", v2(0x21, 0x31, Bytes(216, '/')), own(2, ProxyCommand::Proxy, ProxyFamily::Unix), true},
    };
}

// Appends clientHello to each header so that a parser reading too far would change the size or the
// decoded fields.
TEST(ProxyHeader, ReadsEachFormAndNotABytePastIt) {
    for (const auto &c : validHeaders()) {
        SCOPED_TRACE(c.name);
        const Bytes wire = cat({c.header, clientHello});
        const auto r = parseProxyHeader(wire);
        // A failure stops this case at once, because the later checks compare fields of a result
        // that did not finish.
        ASSERT_EQ(r.state, State::Done) << r.reason;
        EXPECT_EQ(r.size, c.header.size());
        EXPECT_EQ(r.header, c.want);
        EXPECT_EQ(r.header.keepPeer(), c.keepPeer);
        // Byte by byte: every prefix asks for more, never for more than the header holds.
        for (std::size_t n = 0; n < c.header.size(); ++n) {
            // Only the first n bytes are passed. From n = 0 up to one byte short of the header,
            // the parser must not answer Done or Bad.
            const auto p = parseProxyHeader({wire.data(), n});
            ASSERT_EQ(p.state, State::More) << "at " << n << ": " << p.reason;
            // size is the total the caller must hold before asking again, not an increment, so it
            // must exceed the bytes already given.
            ASSERT_GT(p.size, n);
            ASSERT_LE(p.size, c.header.size()) << "at " << n;
        }
        // The header alone must give a result equal to the one with trailing data, including the
        // reported size.
        EXPECT_EQ(parseProxyHeader(c.header), r);
    }
}

// The caller that reads exactly what the parser asks for leaves the ClientHello unread.
TEST(ProxyHeader, ExactReadsFromASocketStopAtTheHeader) {
    for (const auto &c : validHeaders()) {
        SCOPED_TRACE(c.name);
        int fds[2];
        // A stream socketpair delivers the bytes in order to the parser the way a connection
        // would.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const Bytes wire = cat({c.header, clientHello});
        ASSERT_EQ(write(fds[0], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
        // Closing the write end makes a read past the data return 0, which fails the ASSERT below
        // instead of blocking the test.
        close(fds[0]);

        Bytes got;
        ProxyParse r = parseProxyHeader(got);
        int reads = 0;
        // The cap of 200 reads ends the loop if the parser keeps answering More without progress.
        while (r.state == State::More && reads++ < 200) {
            const std::size_t have = got.size();
            // The buffer grows to the requested total, and the read asks only for the missing
            // part. The socket therefore never gives up bytes beyond what the parser named.
            got.resize(r.size);
            const ssize_t n = read(fds[1], got.data() + have, r.size - have);
            ASSERT_GT(n, 0);
            // A short read shrinks the buffer back to what actually arrived before parsing again.
            got.resize(have + static_cast<std::size_t>(n));
            r = parseProxyHeader(got);
        }
        ASSERT_EQ(r.state, State::Done) << r.reason;
        EXPECT_EQ(got, c.header);

        // The 64-byte buffer exceeds clientHello, so any header byte left unread would also show
        // up here and fail the comparison.
        Bytes rest(64);
        const ssize_t n = read(fds[1], rest.data(), rest.size());
        close(fds[1]);
        ASSERT_GE(n, 0);
        rest.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(rest, clientHello);
    }
}

// decided is the shortest prefix at which the parser must already answer Bad; rest is whatever
// would follow it on the wire.
struct Refused {
    const char *name;
    Bytes decided;  // the bytes by which the header is known to be bad
    Bytes rest;
    std::string_view reason;
};

// Covers input that starts like neither header form, bad v1 lines, v1 lines past proxyV1Max bytes,
// and bad v2 fixed parts, bodies and TLVs.
TEST(ProxyHeader, RefusesMissingMalformedAndOverlongHeadersAsSoonAsTheyShow) {
    const std::string v1Head = "PROXY TCP4 192.0.2.10 198.51.100.7 ";
    const std::string ffff4 = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
    const std::string longV6 = "PROXY TCP6 " + ffff4 + " " + ffff4 + " 65535 65535\r\n";
    Bytes bent = v2(0x21, 0x11, inetBlock);
    // Changing the eighth signature byte means the eight bytes up to it are what decides the
    // refusal.
    bent[7] = 'q';
    // The header carries an empty body but declares len bytes, so the verdict must come from the
    // 16-byte fixed part alone. The body bytes in rest must not be needed: "v2 too long" is
    // refused after 16 bytes.
    const auto v2Bad = [](std::uint8_t verCmd, std::uint8_t famProto, int len) {
        return v2(verCmd, famProto, {}, len);
    };
    const std::vector<Refused> cases{
        {"TLS ClientHello", {0x16}, {0x03, 0x01, 0x02, 0x00}, "no PROXY header"},
        {"HTTP request", text("G"), text("ET / HTTP/1.1\r\n"), "no PROXY header"},
        {"lower-case", text("p"), text("roxy TCP4 192.0.2.10 198.51.100.7 1 2\r\n"), "no PROXY header"},
        {"no blank after PROXY", text("PROXYT"), text("CP4 192.0.2.10 198.51.100.7 1 2\r\n"),
         "no PROXY header"},
        {"v2 signature", Bytes(bent.begin(), bent.begin() + 8), Bytes(bent.begin() + 8, bent.end()),
         "no PROXY header"},

        {"two blanks", text("PROXY  "), text("TCP4 192.0.2.10 198.51.100.7 1 2\r\n"), "v1 bad protocol"},
        {"tab", text("PROXY TCP4\t"), text("192.0.2.10 198.51.100.7 1 2\r\n"), "v1 bad protocol"},
        {"lower-case protocol", text("PROXY t"), text("cp4 192.0.2.10 198.51.100.7 1 2\r\n"),
         "v1 bad protocol"},
        {"unknown protocol", text("PROXY TCP5"), text(" 192.0.2.10 198.51.100.7 1 2\r\n"), "v1 bad protocol"},
        {"protocol cut short", text("PROXY TCP "), text("192.0.2.10 198.51.100.7 1 2\r\n"),
         "v1 bad protocol"},
        {"protocol run on", text("PROXY UNKNOWNX"), text("\r\n"), "v1 bad protocol"},
        {"no fields", text("PROXY TCP4\r"), text("\n"), "v1 missing field"},
        {"no destination port", text(v1Head + "56324\r"), text("\n"), "v1 missing field"},
        {"TCP4 with IPv6", text("PROXY TCP4 2001:"), text("db8::1 2001:db8::2 1 2\r\n"),
         "v1 bad source address"},
        {"TCP6 with IPv4", text("PROXY TCP6 192.0.2.10 "), text("198.51.100.7 1 2\r\n"),
         "v1 bad source address"},
        {"octet over 255", text("PROXY TCP4 256.0.2.10 "), text("198.51.100.7 1 2\r\n"),
         "v1 bad source address"},
        {"octet with leading zero", text("PROXY TCP4 192.0.2.010 "), text("198.51.100.7 1 2\r\n"),
         "v1 bad source address"},
        {"three octets", text("PROXY TCP4 192.0.2 "), text("198.51.100.7 1 2\r\n"), "v1 bad source address"},
        {"five octets", text("PROXY TCP4 192.0.2.10.1 "), text("198.51.100.7 1 2\r\n"),
         "v1 bad source address"},
        {"IPv6 zone", text("PROXY TCP6 fe80::1%"), text("eth0 fe80::2 1 2\r\n"), "v1 bad source address"},
        {"address too long", text("PROXY TCP4 1921.168.100.200"), text(" 198.51.100.7 1 2\r\n"),
         "v1 bad source address"},
        {"bad destination", text("PROXY TCP4 192.0.2.10 198.51.100.256 "), text("1 2\r\n"),
         "v1 bad destination address"},
        {"port out of range", text(v1Head + "65536 "), text("443\r\n"), "v1 bad source port"},
        {"port with sign", text(v1Head + "+"), text("56324 443\r\n"), "v1 bad source port"},
        {"negative port", text(v1Head + "-"), text("1 443\r\n"), "v1 bad source port"},
        {"port of six digits", text(v1Head + "000001"), text(" 443\r\n"), "v1 bad source port"},
        {"port with leading zero", text(v1Head + "56324 0443\r"), text("\n"), "v1 bad destination port"},
        {"blank before CRLF", text(v1Head + "56324 443 "), text("\r\n"), "v1 trailing data"},
        {"extra field", text(v1Head + "56324 443 "), text("1\r\n"), "v1 trailing data"},
        {"LF alone", text(v1Head + "56324 443\n"), {}, "v1 bad line end"},
        {"CR alone", text(v1Head + "56324 443\r "), text("\n"), "v1 bad line end"},
        {"UNKNOWN with LF alone", text("PROXY UNKNOWN x\n"), {}, "v1 bad line end"},
        {"no CRLF in 107 bytes", text("PROXY UNKNOWN " + std::string(93, 'x')), text("x\r\n"),
         "v1 line too long"},
        {"108 bytes", text("PROXY UNKNOWN " + std::string(92, 'x') + "\r"), text("\n"), "v1 line too long"},
        {"TCP6 past 107 bytes", text(longV6.substr(0, proxyV1Max)), text(longV6.substr(proxyV1Max)),
         "v1 line too long"},

        {"v2 version 1", v2Bad(0x11, 0x11, 12), inetBlock, "v2 bad version"},
        {"v2 version 3", v2Bad(0x31, 0x11, 12), inetBlock, "v2 bad version"},
        {"v2 command 2", v2Bad(0x22, 0x11, 12), inetBlock, "v2 bad command"},
        {"v2 family 4", v2Bad(0x21, 0x41, 12), inetBlock, "v2 bad address family"},
        {"v2 transport 3", v2Bad(0x21, 0x13, 12), inetBlock, "v2 bad address family"},
        {"v2 INET without transport", v2Bad(0x21, 0x10, 12), inetBlock, "v2 bad address family"},
        {"v2 UNSPEC over STREAM", v2Bad(0x21, 0x01, 0), {}, "v2 bad address family"},
        {"v2 datagram", v2Bad(0x21, 0x12, 12), inetBlock, "v2 datagram transport"},
        {"v2 too long", v2Bad(0x21, 0x11, proxyV2BodyMax + 1), inetBlock, "v2 header too long"},
        {"v2 LOCAL too long", v2Bad(0x20, 0x00, proxyV2BodyMax + 1), {}, "v2 header too long"},
        {"v2 short INET block", v2Bad(0x21, 0x11, 11), Bytes(inetBlock.begin(), inetBlock.end() - 1),
         "v2 address block too short"},
        {"v2 short INET6 block", v2Bad(0x21, 0x21, 35), Bytes(35, 1), "v2 address block too short"},
        {"v2 short UNIX block", v2Bad(0x21, 0x31, 215), Bytes(215, '/'), "v2 address block too short"},
        {"v2 TLV head cut", v2(0x21, 0x11, cat({inetBlock, {0x04, 0x00}})), clientHello,
         "v2 TLV overruns header"},
        {"v2 TLV value cut", v2(0x21, 0x11, cat({inetBlock, {0x01, 0x00, 0x03, 'h', '2'}})), clientHello,
         "v2 TLV overruns header"},
        {"v2 TLV past the end", v2(0x21, 0x21, cat({inet6Block, tlv(0x01, text("h2")), {0x02, 0x01, 0x00}})),
         clientHello, "v2 TLV overruns header"},
    };
    // Every case checks both sides of the decision point: More before it, and Bad with the same
    // reason from it onward.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes wire = cat({c.decided, c.rest});
        for (std::size_t n = 0; n < c.decided.size(); ++n) {
            const auto p = parseProxyHeader({wire.data(), n});
            ASSERT_EQ(p.state, State::More) << "at " << n << ": " << p.reason;
            // A prefix that cannot be judged yet must still ask for at least one more byte.
            ASSERT_GT(p.size, n);
        }
        // The range runs up to and including the whole wire, so the bytes in rest can never turn a
        // refusal back into More or Done.
        for (std::size_t n = c.decided.size(); n <= wire.size(); ++n) {
            const auto p = parseProxyHeader({wire.data(), n});
            ASSERT_EQ(p.state, State::Bad) << "at " << n;
            ASSERT_EQ(p.reason, c.reason) << "at " << n;
        }
    }
}

}  // namespace
}  // namespace qvo
