// Small answers shared by the file handlers: plain-text errors, redirects, the empty answer
// after a fault, and the header-only form of any answer to HEAD.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "server/exchange.h"

namespace qvo {

// A HEAD request gets the answer's header (Content-Length included) and no body.
template <class Body>
http::message_generator finish(Exchange &ex, http::response<Body> &&res) {
    if constexpr (!std::is_same_v<Body, http::empty_body>) {
        if (ex.req.method() == http::verb::head) {
            http::response<http::empty_body> head(std::move(res.base()));
            return ex.answer(std::move(head));
        }
    }
    return ex.answer(std::move(res));
}

// status with a text/plain body (text must outlive the answer: a literal).
http::message_generator textAnswer(Exchange &ex, http::status status, std::string_view text);
// 404 "404 page not found".
http::message_generator notFoundAnswer(Exchange &ex);
// 200 without a body, for a handler that faulted before answering.
http::message_generator emptyAnswer(Exchange &ex);
// 301 to newPath (a relative reference), with the request's query when it has one.
http::message_generator localRedirect(Exchange &ex, std::string_view newPath);

}  // namespace qvo
