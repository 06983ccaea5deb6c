// Small answers: plain-text answers (the server's own errors and the handlers' ones),
// redirects, the empty answer after a fault, and the header-only form of any answer to HEAD.
#pragma once

#include <boost/beast/http/span_body.hpp>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

#include "server/exchange.h"

namespace qvo {

using TextResponse = http::response<http::span_body<const char>>;

// status with a text/plain body; extra headers go between the type and the length. The
// text must outlive the answer.
TextResponse plainText(http::status status, unsigned version, std::string_view text,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> extra = {});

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
