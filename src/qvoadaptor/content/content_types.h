// The one table of Content-Types by extension.
#pragma once

#include <optional>
#include <string_view>

namespace qvo {

// The file server's own types: an extension written with its dot, matched case-sensitively.
std::optional<std::string_view> qvoMimeType(std::string_view ext);

// Every type the table knows (the file server's and the common ones it only guesses from),
// for an extension with its dot, already lower-cased.
std::optional<std::string_view> commonContentType(std::string_view lowerExt);

}  // namespace qvo
