/*
 * Splits request targets into a path and a query, and provides the file server's path helpers:
 * percent-decoding, a ".." element test, the extension and escaping of one element. Every function
 * works on raw text.
 */
#include "server/url_path.h"

namespace qvo {

namespace {
bool absoluteForm(std::string_view target) {
    const auto scheme = target.find("://");
    // A "://" at position 0 does not count, so "://x" is not absolute-form.
    return scheme != std::string_view::npos && scheme > 0;
}
}  // namespace

TargetParts splitTarget(std::string_view target) {
    if (!target.starts_with('/')) {
        if (absoluteForm(target)) {
            const auto scheme = target.find("://");
            auto start = target.find_first_of("/?#", scheme + 3);
            target = start == std::string_view::npos ? std::string_view() : target.substr(start);
        }
    }
    auto end = target.find_first_of("?#");
    if (end == std::string_view::npos) return {target, {}};
    TargetParts parts{target.substr(0, end), {}};
    if (target[end] == '?') {
        auto query = target.substr(end + 1);
        // "/a?q#f" gives the query "q". A "#" before any "?" ends the path and leaves the query
        // empty.
        parts.query = query.substr(0, query.find('#'));
    }
    return parts;
}

std::optional<std::string_view> routePath(std::string_view target) {
    if (!target.starts_with('/') && !absoluteForm(target)) return std::nullopt;
    const std::string_view path = splitTarget(target).path;
    // An empty path can only come from an absolute-form target without a path.
    return path.empty() ? std::string_view("/") : path;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool decodePath(std::string_view raw, std::string &out) {
    out.clear();
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        // A "%" needs two more characters, so "%4" at the end fails. On failure, out holds what
        // was decoded so far.
        if (i + 2 >= raw.size()) return false;
        int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

bool hasDotDotElement(std::string_view p) {
    std::size_t start = 0;
    // The test uses "<=" so that the element after the last "/" is checked too. "/a/.." is true
    // and "/a..b" is false. Escaped dots are not decoded here.
    while (start <= p.size()) {
        auto end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        if (p.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string_view pathExtension(std::string_view p) {
    // The scan goes backwards and stops at a "/", so "/d.x/file" has no extension. "/a/b.tar.gz"
    // gives ".gz".
    for (std::size_t i = p.size(); i-- > 0;) {
        if (p[i] == '/') break;
        if (p[i] == '.') return p.substr(i);
    }
    return {};
}

std::string escapePathElement(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~!$&'()*+,;=:@").find(ch) != std::string_view::npos;
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace qvo
