// "/favicon.ico": the built-in icon, compressed when the browser takes Brotli.
#include "content/favicon.h"

#include "content/headers.h"
#include "server/answers.h"

namespace qvo {

asio::awaitable<Reply> favicon(Exchange &ex) {
    // span_body points at the static icon bytes, so the body is not copied into the response.
    http::response<http::span_body<const unsigned char>> res{http::status::ok, ex.req.version()};
    res.set(http::field::content_type, "image/vnd.microsoft.icon");
    if (headerHas(ex.req, "Accept-Encoding", "br")) {
        res.set(http::field::content_encoding, "br");
        // Vary tells caches that the body depends on Accept-Encoding.
        res.set(http::field::vary, "Accept-Encoding");
        res.body() = faviconIcoBr();
    } else {
        res.body() = faviconIco();
    }
    // Sets Content-Length from the span's size.
    res.prepare_payload();
    co_return finish(ex, std::move(res));
}

}  // namespace qvo
