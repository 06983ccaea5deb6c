// "/favicon.ico": the built-in icon, compressed when the browser takes Brotli.
#pragma once

#include "content/favicon_data.h"
#include "server/exchange.h"

namespace qvo {

// The "/favicon.ico" handler.
asio::awaitable<Reply> favicon(Exchange &ex);

}  // namespace qvo
