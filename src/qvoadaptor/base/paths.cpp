/*
 * Lexical path helpers that never touch the file system. cleanPath normalises a slash-separated
 * path, and joinPath concatenates the non-empty parts and cleans the result. replacehome expands a
 * leading "$VAROR_HOME/" by joining the rest onto home.
 */
#include "paths.h"

#include <vector>

namespace qvo {

// "a/./b/../../.." gives "..", "/../x" gives "/x", and "" gives ".".
std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> elems;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view e = path.substr(i, j - i);
        i = j + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            if (!elems.empty() && elems.back() != "..") {
                elems.pop_back();
                continue;
            }
            if (rooted) continue;  // nothing lies above "/"
        }
        elems.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < elems.size(); ++k) {
        if (k) out += '/';
        out += elems[k];
    }
    return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += p;
    }
    // Parts that are all empty give "" rather than cleanPath's ".", so joinPath({"", ""}) stays
    // empty.
    return joined.empty() ? joined : cleanPath(joined);
}

std::string replacehome(std::string_view value, std::string_view home) {
    constexpr std::string_view kPrefix = "$VAROR_HOME/";
    // Only the prefix with its slash counts, so "$VAROR_HOME" alone is returned unchanged.
    if (!value.starts_with(kPrefix)) return std::string(value);
    return joinPath({home, value.substr(kPrefix.size())});
}

}  // namespace qvo
