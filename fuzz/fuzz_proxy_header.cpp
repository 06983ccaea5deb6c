// A balancer's PROXY header read as the listener will read it: a caller reading exactly what
// the parser asks for, or the bytes cut anywhere, must reach the same answer as all of them
// at once without reading past the header; a header taken names what its bytes say.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "server/proxy_header.h"

namespace {

using qvo::ProxyFamily;
using qvo::ProxyParse;
using State = ProxyParse::State;
using Span = std::span<const std::uint8_t>;

void check(bool ok) {
    if (!ok) std::abort();
}

std::string_view textOf(Span b) { return {reinterpret_cast<const char *>(b.data()), b.size()}; }

std::string v1Line(const qvo::ProxyHeader &h) {
    const auto end = [](const qvo::tcp::endpoint &e) { return e.address().to_string(); };
    return std::string(h.family == ProxyFamily::Tcp4 ? "PROXY TCP4 " : "PROXY TCP6 ") + end(h.source) + " " +
           end(h.destination) + " " + std::to_string(h.source.port()) + " " +
           std::to_string(h.destination.port()) + "\r\n";
}

// What a header taken says, checked against its bytes.
void checkTaken(Span header, const qvo::ProxyHeader &h) {
    check(h.version == 1 || h.version == 2);
    const bool tcp = !h.keepPeer();
    if (tcp) {
        const bool v4 = h.family == ProxyFamily::Tcp4;
        check(h.source.address().is_v4() == v4 && h.destination.address().is_v4() == v4);
    } else {
        check(h.source == qvo::tcp::endpoint{} && h.destination == qvo::tcp::endpoint{});
    }
    if (h.version == 1) {
        const auto line = textOf(header);
        check(header.size() <= qvo::proxyV1Max && line.ends_with("\r\n"));
        check(line.find_first_of("\r\n") == line.size() - 2);
        if (!tcp) {
            check(h.family == ProxyFamily::Unspec && line.starts_with("PROXY UNKNOWN"));
            return;
        }
        // The canonical line names the same ends; for IPv4, whose text has one form, it is the line.
        const std::string canon = v1Line(h);
        const auto again =
            qvo::parseProxyHeader({reinterpret_cast<const std::uint8_t *>(canon.data()), canon.size()});
        check(again.state == State::Done && again.size == canon.size() && again.header == h);
        if (h.family == ProxyFamily::Tcp4) check(line == canon);
        return;
    }
    check(header.size() == 16 + (std::size_t{header[14]} << 8 | header[15]));
    check(header.size() <= qvo::proxyHeaderMax);
    if (h.command == qvo::ProxyCommand::Local) {
        check(header[12] == 0x20 && h.family == ProxyFamily::Unspec);
        return;
    }
    check(header[12] == 0x21);
    if (!tcp) {
        check(header[13] == (h.family == ProxyFamily::Unix ? 0x31 : 0x00));
        return;
    }
    check(header[13] == (h.family == ProxyFamily::Tcp4 ? 0x11 : 0x21));
    const std::size_t alen = h.family == ProxyFamily::Tcp4 ? 4 : 16;
    const auto bytesOf = [](const qvo::tcp::endpoint &e) {
        if (e.address().is_v4()) {
            const auto b = e.address().to_v4().to_bytes();
            return std::string(b.begin(), b.end());
        }
        const auto b = e.address().to_v6().to_bytes();
        return std::string(b.begin(), b.end());
    };
    const auto block = textOf(header.subspan(16));
    check(block.substr(0, alen) == bytesOf(h.source) && block.substr(alen, alen) == bytesOf(h.destination));
    check((std::size_t{header[16 + 2 * alen]} << 8 | header[17 + 2 * alen]) == h.source.port());
    check((std::size_t{header[18 + 2 * alen]} << 8 | header[19 + 2 * alen]) == h.destination.port());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const Span in(data, size);
    const ProxyParse whole = qvo::parseProxyHeader(in);
    switch (whole.state) {
        case State::More: check(whole.size > size && whole.size <= qvo::proxyHeaderMax); break;
        case State::Done:
            check(whole.size <= size);
            check(qvo::parseProxyHeader(in.first(whole.size)) == whole);
            checkTaken(in.first(whole.size), whole.header);
            break;
        case State::Bad: check(!whole.reason.empty()); break;
    }

    // Reading exactly what is asked for never takes a byte past the header.
    ProxyParse r = qvo::parseProxyHeader({});
    std::size_t have = 0;
    while (r.state == State::More && r.size <= size) {
        check(r.size > have);
        have = r.size;
        r = qvo::parseProxyHeader(in.first(have));
    }
    if (r.state == State::More) {
        // Stopped for bytes the input does not have: no header fits in it.
        check(r.size > size && whole.state != State::Done);
    } else {
        check(r == whole && (whole.state == State::Bad || have == whole.size));
    }

    // Any cut: the first part answers More, asking for no more than a header taken, or as all.
    const std::size_t cut = size == 0 ? 0 : (std::size_t{data[size - 1]} * 131 + size) % (size + 1);
    const ProxyParse part = qvo::parseProxyHeader(in.first(cut));
    if (part.state == State::More) {
        check(part.size > cut);
        if (whole.state == State::Done) check(part.size <= whole.size);
    } else {
        check(part == whole);
    }
    return 0;
}
