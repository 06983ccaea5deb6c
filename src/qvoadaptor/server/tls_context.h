// The TLS server configuration: TLS 1.2 with a fixed set of AEAD suites, TLS 1.3 at the
// library's defaults.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>
#include <vector>

#include "server/net.h"

namespace qvo {

// Standard names of the TLS 1.2 suites the server accepts, picked from the suites the
// library implements for certificate authentication: ECDHE key exchange with AES-GCM or
// ChaCha20-Poly1305.
std::vector<std::string> secureSuiteNames();

// A server context with the protocol range and suites set; no certificate yet.
ssl::context secureSuite();

}  // namespace qvo
