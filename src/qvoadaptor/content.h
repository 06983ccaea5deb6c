// Files, security headers, the version dispatch and the icon.
#pragma once

#include <string>
#include <string_view>

#include "http.h"

namespace qvo {

// Sets the security headers on the answer, then runs h.
Handler secureHeaders(Handler h);
// Serves the files under directory (with their ".br" variants).
Handler qvoFileServer(std::string directory);
// The "/download/" handler: "/download" removed from the path, then the secured file server
// over directory.
Handler downloadHandler(std::string directory);
// The "/" handler in PM mode: the web client by version.
asio::awaitable<Reply> runtimeMux(Exchange &ex);
// The "/favicon.ico" handler.
asio::awaitable<Reply> favicon(Exchange &ex);

bool headerHas(const http::fields &headers, std::string_view key, std::string_view value);

}  // namespace qvo
