// The web client by version: "/dudared-<ver>/..." is served from <root>/qvoproxy-<ver>,
// whose handler is registered with the router the first time the version is asked for.
//
// The registration is the point, not a cache that could live here: from then on the
// version's requests are routed straight to its pattern, as every other route is (the
// longest pattern wins), and never pass through runtimeMux again, whatever becomes of the
// directory. So the handler adds to the process's one router from inside a request, under
// its own lock, like the router's other users from any thread (see http_server.h).
#pragma once

#include <memory>

#include "content/content_options.h"
#include "server/exchange.h"

namespace qvo {

// The "/" handler in PM mode: the web client by version, from the packages under
// options.root.
Handler runtimeMux(const ContentOptions &options);
// The file handler for the request's web-client version, registered on first use; else the
// plain 404 answer with the security headers.
std::shared_ptr<const Handler> getRuntime(const ContentOptions &options, Exchange &ex);

}  // namespace qvo
