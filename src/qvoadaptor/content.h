// Files, security headers, the version dispatch and the icon.
#pragma once

#include <memory>
#include <optional>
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

// secureHeaders around the plain 404 answer.
const std::shared_ptr<const Handler> &notFoundHandler();
// The file handler for the request's web-client version, registered on first use, or
// notFoundHandler.
std::shared_ptr<const Handler> getRuntime(Exchange &ex);
// 301 to newPath (a relative reference), with the request's query when it has one.
http::message_generator localRedirect(Exchange &ex, std::string_view newPath);
// The Content-Type for an extension written with its dot, matched case-sensitively.
std::optional<std::string_view> qvoMimeType(std::string_view ext);

}  // namespace qvo
