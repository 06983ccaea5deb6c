// Request targets: splitting, percent-decoding, and the path tests of the file server
// (lexical cleaning is in paths.h).
#pragma once

#include <string>
#include <string_view>

namespace qvo {

struct TargetParts {
    std::string_view path;   // raw, still percent-encoded
    std::string_view query;  // raw, without the "?"
};
// Origin-form or absolute-form; a fragment is dropped.
TargetParts splitTarget(std::string_view target);

// Decodes percent escapes once into out; false for a malformed escape.
bool decodePath(std::string_view raw, std::string &out);

// True when some "/"-separated element is exactly "..".
bool hasDotDotElement(std::string_view p);

// The extension: from the last "." that follows the last "/"; empty when there is none.
std::string_view pathExtension(std::string_view p);

// Percent-encodes what may not stand unescaped in one element of a relative reference.
std::string escapePathElement(std::string_view s);

}  // namespace qvo
