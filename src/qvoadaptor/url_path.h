// Request targets and file paths: splitting, percent-decoding and lexical cleaning.
#pragma once

#include <string>
#include <string_view>

namespace qvo {

struct TargetParts {
    std::string_view path;   // raw, still percent-encoded
    std::string_view query;  // raw, without the "?"
};
TargetParts splitTarget(std::string_view target);

// Decodes percent escapes once into out; false for a malformed escape.
bool decodePath(std::string_view raw, std::string &out);

// Lexical clean: repeated "/" collapsed, "." elements dropped, ".." resolved against
// the preceding element (never above "/" for a rooted path), no trailing "/";
// "." for an empty result.
std::string cleanPath(std::string_view p);

// a and b joined with one "/" and cleaned; an empty a counts as ".".
std::string joinPath(std::string_view a, std::string_view b);

// True when some "/"-separated element is exactly "..".
bool hasDotDotElement(std::string_view p);

// The extension: from the last "." that follows the last "/"; empty when there is none.
std::string_view pathExtension(std::string_view p);

// Percent-encodes what may not stand unescaped in one element of a relative reference.
std::string escapePathElement(std::string_view s);

}  // namespace qvo
