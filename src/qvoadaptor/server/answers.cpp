/*
 * Builds the server's small ready-made answers. Plain-text ones go through finish, which drops the
 * body on HEAD; the body-less ones go straight to Exchange::answer.
 */
#include "server/answers.h"

#include <string>

#include "log.h"
#include "server/url_path.h"

namespace qvo {

TextResponse plainText(http::status status, unsigned version, std::string_view text,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> extra) {
    TextResponse res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    for (const auto &[name, value] : extra) res.set(name, value);
    // The body is a span over text, not a copy, which is why text must outlive the response;
    // prepare_payload then sets Content-Length from it.
    res.body() = {text.data(), text.size()};
    res.prepare_payload();
    return res;
}

http::message_generator textAnswer(Exchange &ex, http::status status, std::string_view text) {
    return finish(ex, plainText(status, ex.req.version(), text));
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
    // Only the query of the original target is carried over: a request for /a?x=1 redirected to b
    // gives Location b?x=1.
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
