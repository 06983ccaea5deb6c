// The coroutine vocabulary every layer shares: Asio's namespace, the error type, and the
// completion token of every awaited operation.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace qvo {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// The completion token of every awaited operation: the error comes back as a value (first
// in the tuple), never as an exception.
inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace qvo
