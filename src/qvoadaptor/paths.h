// Configured paths: joining several parts, and putting the installation directory in.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qvo {

// The non-empty parts joined with "/" and cleaned (cleanPath); "" when every part is empty.
std::string joinPath(std::initializer_list<std::string_view> parts);

// A value beginning with "$VAROR_HOME/" becomes home joined with the rest; any other
// value is returned as it is.
std::string replacehome(std::string_view value, std::string_view home);

}  // namespace qvo
