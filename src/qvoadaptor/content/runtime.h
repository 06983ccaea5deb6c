// The web client by version: "/dudared-<ver>/..." is served from <root>/qvoproxy-<ver>,
// whose handler is registered with the router the first time the version is asked for.
#pragma once

#include <memory>

#include "server/exchange.h"

namespace qvo {

// The "/" handler in PM mode: the web client by version.
asio::awaitable<Reply> runtimeMux(Exchange &ex);
// secureHeaders around the plain 404 answer.
const std::shared_ptr<const Handler> &notFoundHandler();
// The file handler for the request's web-client version, registered on first use, or
// notFoundHandler.
std::shared_ptr<const Handler> getRuntime(Exchange &ex);

}  // namespace qvo
