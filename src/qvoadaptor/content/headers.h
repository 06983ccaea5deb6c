// The security headers of every file answer, and the header-list test used for
// Accept-Encoding.
#pragma once

#include <string_view>

#include "content/content_options.h"
#include "server/exchange.h"

namespace qvo {

// Sets the security headers on the answer (Strict-Transport-Security as the options say),
// then runs h.
Handler secureHeaders(const ContentOptions &options, Handler h);

// Whether some comma-separated piece of a value of header key, trimmed, is exactly value
// (case-sensitive; parameters are not parsed: "br;q=1" is not "br").
bool headerHas(const http::fields &headers, std::string_view key, std::string_view value);

}  // namespace qvo
