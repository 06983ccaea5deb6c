// What the HTTP server hands a request handler, and what a handler gives back.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <optional>
#include <utility>

#include "server/date_header.h"
#include "server/net.h"

namespace qvo {

class TlsStream;

using Request = http::request<http::string_body>;

struct Exchange {
    Request req;
    tcp::endpoint remote;  // the connection's peer
    // Headers for the answer, set before it is built (secureHeaders); answer() adds
    // each one the handler's response does not set itself.
    http::fields headers;
    // Takes the connection away from the HTTP server (a WebSocket upgrade): the server
    // neither reads from it again nor counts it as a request in progress. Set by the server.
    std::function<TlsStream()> takeStream;

    template <class Body>
    http::message_generator answer(http::response<Body> &&res) {
        for (const auto &f : headers)
            if (res.find(f.name_string()) == res.end()) res.insert(f.name_string(), f.value());
        res.set(http::field::date, dateNow());
        res.version(req.version());
        res.keep_alive(req.keep_alive());
        return http::message_generator(std::move(res));
    }
};

// A handler's answer; nullopt when the handler took the connection (takeStream).
using Reply = std::optional<http::message_generator>;
using Handler = std::function<asio::awaitable<Reply>(Exchange &)>;

}  // namespace qvo
