// Names for the networking types shared by the adaptor's parts.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/tls_stream.h"

namespace qvo {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// Every browser connection, on our own port or handed over by the Proxy Manager, is a
// TlsStream: TLS over TCP.
using WsStream = websocket::stream<TlsStream>;

}  // namespace qvo
