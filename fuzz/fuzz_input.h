// Helpers shared by the adaptor's fuzz targets: an input cut into fields, and a request
// that went through the HTTP parser, so that only what a real request can carry reaches
// the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/parser.hpp>

#include "server/exchange.h"

namespace fuzzin {

// The input cut at each '\n'; missing fields are empty.
inline std::vector<std::string_view> fields(const std::uint8_t *data, std::size_t size, std::size_t count) {
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> out;
    while (out.size() + 1 < count) {
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos) break;
        out.push_back(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
    }
    out.push_back(rest);
    out.resize(count);
    return out;
}

// The request "<method> <target> HTTP/1.1" with the given header lines (empty values are
// left out), as the server's parser reads it; nullopt when the parser refuses it.
inline std::optional<qvo::Request> parseRequest(
    std::string_view method, std::string_view target,
    const std::vector<std::pair<std::string_view, std::string_view>> &hdrs) {
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    for (const auto &[name, value] : hdrs)
        if (!value.empty()) text.append(name).append(": ").append(value).append("\r\n");
    text.append("\r\n");
    qvo::http::request_parser<qvo::http::string_body> p;
    p.eager(true);
    qvo::error_code ec;
    const std::size_t used = p.put(qvo::asio::buffer(text.data(), text.size()), ec);
    if (ec || !p.is_done() || used != text.size()) return std::nullopt;
    return p.release();
}

}  // namespace fuzzin
