// Placeholder until the static content is built: everything answers 404.
#include "content.h"

namespace qvo {
namespace {
// A plain-text 404 in the request's HTTP version; prepare_payload sets Content-Length from the
// body.
asio::awaitable<Reply> notFound(Exchange &ex) {
    http::response<http::string_body> res{http::status::not_found, ex.req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
    res.prepare_payload();
    co_return ex.answer(std::move(res));
}
}  // namespace

// Returns h unchanged; no header is added.
Handler secureHeaders(Handler h) { return h; }
// Each of these handlers ends in notFound, whatever directory is given.
Handler qvoFileServer(std::string) { return notFound; }
Handler downloadHandler(std::string) { return notFound; }
asio::awaitable<Reply> runtimeMux(Exchange &ex) { return notFound(ex); }
asio::awaitable<Reply> favicon(Exchange &ex) { return notFound(ex); }
// Always reports the value absent.
bool headerHas(const http::fields &, std::string_view, std::string_view) { return false; }

}  // namespace qvo
