/*
 * Checks a request head's Host against the URI authority grammar and reads its Transfer-Encoding
 * codings to pick a refusal status. splitHostPort separates host and port once. validHost and
 * plainHostPort then apply grammars of differing strictness to the host. refuseRequestHead walks
 * the codings of every Transfer-Encoding line in order to see where chunked sits.
 */
#include "server/request_checks.h"

#include <arpa/inet.h>

#include <boost/algorithm/string/predicate.hpp>
#include <string>

namespace qvo {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

bool allDigits(std::string_view s) {
    for (char c : s)
        if (!isDigit(c)) return false;
    return true;
}

bool ipv6Address(std::string_view s) {
    // 45 characters is the longest textual IPv6 form; inet_pton needs a NUL-terminated copy, hence
    // the string.
    if (s.empty() || s.size() > 45) return false;
    const std::string text(s);
    unsigned char out[16];
    return ::inet_pton(AF_INET6, text.c_str(), out) == 1;
}

// "[" IPv6address "]" or "[v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ) "]".
bool ipLiteral(std::string_view inner) {
    // A leading v or V marks the future-format literal: a dot at index 2 or later leaves at least
    // one hex digit, and a dot at the end leaves no tail, so "v1.x" passes while "v.x" and "v1."
    // fail.
    if (!inner.empty() && (inner.front() == 'v' || inner.front() == 'V')) {
        const auto dot = inner.find('.');
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == inner.size()) return false;
        for (char c : inner.substr(1, dot - 1))
            if (!isHex(c)) return false;
        for (char c : inner.substr(dot + 1))
            if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
        return true;
    }
    return ipv6Address(inner);
}

// IPv4 addresses are registered names by their characters.
bool regName(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // A percent needs two hex digits after it: in "a%4" (size 3) the percent sits at i =
            // 1, i + 2 = 3 reaches the size, so it fails.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c)) {
            return false;
        }
    }
    return true;
}

// Splits host[:port]; false when a bracketed host is not closed or is followed by anything
// but a port.
bool splitHostPort(std::string_view text, std::string_view &host, std::string_view &port, bool &bracketed) {
    bracketed = text.starts_with('[');
    std::size_t hostEnd;
    if (bracketed) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return false;
        host = text.substr(1, close - 1);
        hostEnd = close + 1;
        if (hostEnd < text.size() && text[hostEnd] != ':') return false;
    } else {
        // Without brackets the last colon splits off the port, and npos is clamped to the size so
        // no colon means all host; "::1" splits into host ":" and port "1", and the colon then
        // fails regName.
        hostEnd = std::min(text.rfind(':'), text.size());
        host = text.substr(0, hostEnd);
    }
    // A trailing colon leaves an empty port, which allDigits accepts, so "host:" passes validHost.
    port = hostEnd < text.size() ? text.substr(hostEnd + 1) : std::string_view();
    return allDigits(port);
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool validHost(std::string_view text) {
    std::string_view host, port;
    bool bracketed = false;
    if (!splitHostPort(text, host, port, bracketed)) return false;
    return bracketed ? ipLiteral(host) : regName(host);
}

bool plainHostPort(std::string_view text) {
    std::string_view host, port;
    bool bracketed = false;
    if (!splitHostPort(text, host, port, bracketed) || host.empty()) return false;
    // A colon with no digits after it is refused here: "a:" is longer than its host yet has an
    // empty port, while "[::1]" is exactly its host plus the two brackets.
    if (text.size() > host.size() + (bracketed ? 2 : 0) && port.empty()) return false;
    if (bracketed) return ipv6Address(host);
    for (char c : host)
        if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '.') return false;
    return true;
}

std::optional<http::status> refuseRequestHead(const http::fields &head) {
    // More than one Host line is refused before any value is checked; a head with no Host line
    // passes this check.
    if (head.count(http::field::host) > 1) return http::status::bad_request;
    if (auto host = head.find(http::field::host); host != head.end() && !validHost(host->value()))
        return http::status::bad_request;

    // The codings in the order they were applied, over every Transfer-Encoding line.
    bool chunked = false, chunkedLast = false, chunkedTwice = false, other = false;
    const auto [first, last] = head.equal_range(http::field::transfer_encoding);
    for (auto f = first; f != last; ++f) {
        std::string_view list = f->value();
        for (;;) {
            const auto comma = list.find(',');
            std::string_view coding = trimBlanks(list.substr(0, comma));
            // Parameters after ';' are dropped before the name is compared; empty items, as from
            // ",," or a blank value, are skipped.
            coding = trimBlanks(coding.substr(0, coding.find(';')));
            if (!coding.empty()) {
                const bool isChunked = boost::algorithm::iequals(coding, "chunked");
                // Traces: "chunked, gzip" ends with chunkedLast false, giving 400; "chunked,
                // chunked" sets chunkedTwice, giving 400; "gzip, chunked" passes the chunked check
                // but sets other, giving 501.
                chunkedTwice = chunkedTwice || (isChunked && chunked);
                chunked = chunked || isChunked;
                chunkedLast = isChunked;
                other = other || !isChunked;
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    if (chunked && (!chunkedLast || chunkedTwice)) return http::status::bad_request;
    if (other) return http::status::not_implemented;
    return std::nullopt;
}

}  // namespace qvo
