// Percent-encoding of URL path segments and query values.
#pragma once

#include <string>
#include <string_view>

// Every byte but the unreserved characters (letters, digits, "-", ".", "_", "~")
// becomes "%XX", so that outside text can never end a segment or add query keys.
std::string urlEncode(std::string_view text);
