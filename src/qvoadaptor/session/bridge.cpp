// "/qvo12": the handler that checks the upgrade and hands the connection to a session (see
// session/session.h), and what all sessions share.
#include "session/bridge.h"

#include <boost/beast/http/field.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "log.h"
#include "log_text.h"
#include "server/answers.h"
#include "session/session.h"
#include "session/session_options.h"
#include "session/upgrade.h"

namespace qvo {

std::atomic<std::uint64_t> websockNum{0};

namespace {

SessionOptions &givenOptions() {
    static SessionOptions o;
    return o;
}

}  // namespace

void setSessionOptions(SessionOptions options) { givenOptions() = std::move(options); }
const SessionOptions &sessionOptions() { return givenOptions(); }

WaitGroup &webSockGroup() {
    static WaitGroup g;
    return g;
}

namespace {

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

asio::awaitable<Reply> bridgeWebSocket(Exchange &ex) {
    // Counted from the request on, so that the exit sequence waits for the session too.
    auto ticket = std::make_shared<session::GroupTicket>();
    // The set-up's time runs from here: the server hands the request over as soon as it is read.
    const auto requested = std::chrono::steady_clock::now();
    const std::uint64_t wsNum = ++websockNum;
    const std::string tag = "[" + std::to_string(wsNum) + "]";
    try {
        logln(LtInfo, tag, "Connection accepted from", logSafe(sv(ex.req[http::field::user_agent])), "on",
              logSafe(endpointText(ex.remote)));

        if (auto key = ex.req.find(http::field::sec_websocket_key);
            key != ex.req.end() && !validWebSocketKey(key->value())) {
            const error_code ec = websocket::error::bad_sec_key;
            logln(LtInfo, tag, ec);
            http::response<http::string_body> res{http::status::bad_request, ex.req.version()};
            res.body() = ec.message();
            res.prepare_payload();
            co_return ex.answer(std::move(res));
        }
        if (auto why = originRefused(ex.req)) {
            logln(LtInfo, tag, *why);
            co_return textAnswer(ex, http::status::forbidden, "Forbidden\n");
        }
        co_return Upgrade{[tag, requested, ticket](TlsStream tls, const Exchange &ex) {
            return session::runSession(std::move(tls), ex, tag, requested, ticket);
        }};
    } catch (...) {
        logPanic(tag, std::current_exception());
    }
    co_return textAnswer(ex, http::status::internal_server_error, "Internal Server Error\n");
}

}  // namespace qvo
