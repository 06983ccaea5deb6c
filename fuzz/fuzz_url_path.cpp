// Request targets as the file server takes them apart: split, decoded once, cleaned and
// joined under the root. A name that leaves the root, a cleaning that is not stable, or
// an escaped element that does not decode back is a fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "paths.h"
#include "server/url_path.h"

namespace {

bool within(std::string_view outer, std::string_view part) {
    return part.data() >= outer.data() && part.data() + part.size() <= outer.data() + outer.size();
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char *>(data), size);
    const qvo::TargetParts parts = qvo::splitTarget(target);
    check(parts.path.empty() || within(target, parts.path));
    check(parts.query.empty() || within(target, parts.query));
    check(parts.path.find_first_of("?#") == std::string_view::npos);

    std::string decoded;
    if (!qvo::decodePath(parts.path, decoded)) return 0;
    check(decoded.size() <= parts.path.size());

    // Any element escaped and decoded again is itself, and cannot add a path separator.
    const std::string escaped = qvo::escapePathElement(decoded);
    check(escaped.find('/') == std::string::npos);
    std::string back;
    check(qvo::decodePath(escaped, back) && back == decoded);

    const std::string rooted = decoded.starts_with('/') ? decoded : "/" + decoded;
    const std::string name = qvo::cleanPath(rooted);
    check(name.starts_with('/'));
    check(qvo::cleanPath(name) == name);
    check(!qvo::hasDotDotElement(name));
    check(name == "/" || (!name.ends_with('/') && name.find("//") == std::string::npos));

    const std::string_view ext = qvo::pathExtension(name);
    check(ext.empty() ||
          (ext.starts_with('.') && name.ends_with(ext) && ext.find('/') == std::string_view::npos));

    // Joined under a root, the name never leaves it.
    constexpr std::string_view root = "/srv/www";
    const std::string joined = qvo::joinPath({root, name});
    check(joined == root || (joined.starts_with(root) && joined[root.size()] == '/'));
    return 0;
}
