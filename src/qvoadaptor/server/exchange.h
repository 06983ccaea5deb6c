// What the HTTP server hands a request handler, and what a handler gives back.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "counters.h"
#include "server/date_header.h"
#include "server/net.h"

namespace qvo {

class TlsStream;

using Request = http::request<http::string_body>;

// Fields that all of a handler's answers carry besides their own (the security headers).
// Functions rather than a list of fields, so that no request builds the same fields and
// then copies them into its answer; an object's, so that they may follow the options the
// handler was made with.
class StandingHeaders {
public:
    // Adds each one that res does not set itself.
    virtual void insert(const Request &req, http::fields &res) const = 0;
    // Appends them as header lines ("Name: value\r\n"), for an answer written out as text
    // that sets none of them itself.
    virtual void append(const Request &req, std::string &head) const = 0;

protected:
    ~StandingHeaders() = default;
};

struct Exchange {
    Request req;
    tcp::endpoint remote;  // the connection's peer
    // Set before the handler runs (secureHeaders); answer() adds them.
    const StandingHeaders *standing = nullptr;

    template <class Body>
    http::message_generator answer(http::response<Body> &&res) {
        if (standing) standing->insert(req, res);
        res.set(http::field::date, dateNow());
        res.version(req.version());
        res.keep_alive(req.keep_alive());
        counters::httpResponse(res.result_int());
        return http::message_generator(std::move(res));
    }
};

// A handler's answer that takes the connection over (a WebSocket upgrade): the server then
// neither reads from the connection again nor counts it as a request in progress, and runs
// `session` on it, on the connection's context, until the session ends.
struct Upgrade {
    std::function<asio::awaitable<void>(TlsStream, const Exchange &)> session;
};

// What a handler gives back: an answer for the server to write, or an Upgrade.
using Reply = std::variant<http::message_generator, Upgrade>;
using Handler = std::function<asio::awaitable<Reply>(Exchange &)>;

}  // namespace qvo
