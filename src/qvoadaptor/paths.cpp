/*
 * Builds configured paths: joinPath joins the non-empty parts with '/' and passes them to
 * cleanPath, and replacehome sends a value beginning with "$VAROR_HOME/" through joinPath with
 * home as the first part.
 */
#include "paths.h"

#include "url_path.h"

namespace qvo {

std::string joinPath(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += p;
    }
    return joined.empty() ? joined : cleanPath(joined);
}

std::string replacehome(std::string_view value, std::string_view home) {
    constexpr std::string_view kPrefix = "$VAROR_HOME/";
    if (!value.starts_with(kPrefix)) return std::string(value);
    return joinPath({home, value.substr(kPrefix.size())});
}

}  // namespace qvo
