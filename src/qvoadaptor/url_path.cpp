/*
 * Works on URL targets and paths as text only: splitting off the query, percent-decoding, lexical
 * cleaning of "." and ".." elements, joining, and escaping one element.
 */
#include "url_path.h"

namespace qvo {

TargetParts splitTarget(std::string_view target) {
    auto q = target.find('?');
    // The query starts after the first '?'; with none, it is empty.
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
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
        // A '%' needs two hex digits after it; "%4" or "%zz" fails and leaves out partly filled.
        if (i + 2 >= raw.size()) return false;
        int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return false;
        // Any byte can result, '/' included: "%2F" decodes to a separator.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p[0] == '/';
    const std::size_t n = p.size();
    std::string out;
    out.reserve(n + 1);
    // r reads p; dotdot is the length of out that ".." may not back over, which is the root slash
    // or the leading ".." elements of a relative path. So "a/../../b" becomes "../b", and
    // "/a/b/../c/." becomes "/a/c".
    std::size_t r = 0, dotdot = 0;
    if (rooted) {
        out += '/';
        r = dotdot = 1;
    }
    while (r < n) {
        if (p[r] == '/' || (p[r] == '.' && (r + 1 == n || p[r + 1] == '/'))) {
            ++r;
        } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
            r += 2;
            // Cuts the last element back to its slash, or to dotdot, so "/a" becomes "/".
            if (out.size() > dotdot) {
                std::size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out += '/';
                out += "..";
                dotdot = out.size();
            }
        } else {
            // A separator goes before each element except the first one after the root or at the
            // start.
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
            for (; r < n && p[r] != '/'; ++r) out += p[r];
        }
    }
    if (out.empty()) return ".";
    return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
    // An empty a stands for ".", so joinPath("", "x") gives "x".
    std::string s(a.empty() ? std::string_view(".") : a);
    s += '/';
    s += b;
    return cleanPath(s);
}

bool hasDotDotElement(std::string_view p) {
    std::size_t start = 0;
    // The <= lets the element after the last '/' be checked too, so "a/.." is true while "..." is
    // false.
    while (start <= p.size()) {
        auto end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        if (p.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string_view pathExtension(std::string_view p) {
    // Scans back from the end and stops at '/', so only the last element counts: "x.tar.gz" gives
    // ".gz", and "a.b/c" gives nothing.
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
