// Small answers: plain-text answers (the server's own errors and the handlers' ones),
// redirects, the empty answer after a fault, and the header-only form of any answer to HEAD.
#pragma once

#include <boost/beast/http/span_body.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "server/exchange.h"

namespace qvo {

using TextResponse = http::response<http::span_body<const char>>;

// The fields of an answer whose head is written out as text in one buffer, status line to
// the blank line, instead of field by field: for answers sent often whose fields are known
// ahead. Used as the Fields of an http::response, it answers only what writing one needs;
// the response's own version and status are not read.
struct HeadText {
    std::string text;
    bool keepAlive = false;  // what the head's Connection says

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;
        writer(const HeadText &h, unsigned, unsigned) : text_(h.text.data(), h.text.size()) {}
        const_buffers_type get() const { return text_; }

    private:
        asio::const_buffer text_;
    };

protected:
    // What a message asks of its fields. The head is fixed text: method, target, reason and
    // framing have nothing to change in it; only keep-alive, which the server reads, is kept.
    beast::string_view get_method_impl() const { return {}; }
    beast::string_view get_target_impl() const { return {}; }
    beast::string_view get_reason_impl() const { return {}; }
    bool get_chunked_impl() const { return false; }
    bool get_keep_alive_impl(unsigned) const { return keepAlive; }
    bool has_content_length_impl() const { return false; }
    void set_method_impl(beast::string_view) {}
    void set_target_impl(beast::string_view) {}
    void set_reason_impl(beast::string_view) {}
    void set_chunked_impl(bool) {}
    void set_content_length_impl(const boost::optional<std::uint64_t> &) {}
    void set_keep_alive_impl(unsigned, bool value) { keepAlive = value; }
};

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
