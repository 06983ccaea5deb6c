// Checks on a request's head before it is routed: the Host it names and how its body is
// framed. A request that fails them is answered by the server and its connection closed.
#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include "server/net.h"

namespace qvo {

// Whether text is host[:port] as the authority of a URI has it, without user information:
// a registered name (empty allowed), an IPv4 address or an IP literal in brackets, then
// optionally ":" and the port's digits.
bool validHost(std::string_view text);

// Whether text is a non-empty host[:port] made only of what a policy's host source may
// hold: letters, digits, "-" and "." (or an IPv6 address in brackets), and a port of digits.
bool plainHostPort(std::string_view text);

// The status refusing a request head, decided before its body is read: 400 for more than
// one Host or one that is not a host, or for chunked not being the final transfer coding
// (the body's end could not be found); 501 for any other transfer coding, which we do not
// decode. nullopt for a head that may be served.
std::optional<http::status> refuseRequestHead(const http::fields &head);

}  // namespace qvo
