// Request targets: splitting and the routed path, percent-decoding, and the path tests of the file server
// (lexical cleaning is in paths.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvo {

struct TargetParts {
    std::string_view path;   // raw, still percent-encoded
    std::string_view query;  // raw, without the "?"
};
// Origin-form ("/a?q") or absolute-form ("https://host/a?q": the path starts at the first
// "/", "?" or "#" after the authority); a fragment is dropped. Any other target is taken
// as a path as it is.
TargetParts splitTarget(std::string_view target);

// The path a request is routed by: nullopt when the target is neither origin-form nor
// absolute-form (a server answers those 400), "/" for an absolute-form target without a path.
std::optional<std::string_view> routePath(std::string_view target);

// Decodes percent escapes once into out; false for a malformed escape.
bool decodePath(std::string_view raw, std::string &out);

// True when some "/"-separated element is exactly "..".
bool hasDotDotElement(std::string_view p);

// The extension: from the last "." that follows the last "/"; empty when there is none.
std::string_view pathExtension(std::string_view p);

// Percent-encodes what may not stand unescaped in one element of a relative reference.
std::string escapePathElement(std::string_view s);

}  // namespace qvo
