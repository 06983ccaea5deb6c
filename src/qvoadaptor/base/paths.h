// Lexical path handling: cleaning, joining, and putting the installation directory
// into configured paths.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qvo {

// Repeated "/" collapsed, "." dropped, ".." resolved against the element before it (never
// above "/" of a rooted path), no trailing "/"; an empty result is ".".
std::string cleanPath(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" when every part is empty.
std::string joinPath(std::initializer_list<std::string_view> parts);

// A value beginning with "$VAROR_HOME/" becomes home joined with the rest; any other
// value is returned as it is.
std::string replacehome(std::string_view value, std::string_view home);

}  // namespace qvo
