#include "server/answers.h"

#include "content/url_path.h"
#include "log.h"

namespace qvo {

http::message_generator textAnswer(Exchange &ex, http::status status, std::string_view text) {
    http::response<http::span_body<const char>> res{status, ex.req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = {text.data(), text.size()};
    res.prepare_payload();
    return finish(ex, std::move(res));
}

http::message_generator notFoundAnswer(Exchange &ex) {
    return textAnswer(ex, http::status::not_found, "404 page not found\n");
}

http::message_generator emptyAnswer(Exchange &ex) {
    http::response<http::empty_body> res{http::status::ok, ex.req.version()};
    res.content_length(0);
    return ex.answer(std::move(res));
}

http::message_generator localRedirect(Exchange &ex, std::string_view newPath) {
    logTrace();
    std::string location(newPath);
    auto query = splitTarget(ex.req.target()).query;
    if (!query.empty()) {
        location += '?';
        location += query;
    }
    http::response<http::empty_body> res{http::status::moved_permanently, ex.req.version()};
    res.set(http::field::location, location);
    res.content_length(0);
    return ex.answer(std::move(res));
}

}  // namespace qvo
