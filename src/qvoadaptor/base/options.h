// The command line: -name value, -name=value, --name..., booleans alone or =true/=false.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "settings.h"

namespace qvo {

struct ParseResult {
    enum Outcome { Ok, Help, Error } outcome = Ok;
    std::string error;  // for Error: what was wrong
};

// Fills s from argv[1..argc). Prints nothing.
ParseResult parseOptions(int argc, const char *const *argv, Settings &s);

// Every option with its help text and default, as shown after a bad command line.
std::string usageText(std::string_view program);

// A decimal number with a unit ("ns", "us", "ms", "s", "m", "h"), several such parts in a
// row ("1m30s"), an optional sign in front; "0" needs no unit. nullopt when malformed or
// out of range.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);
std::string formatDuration(std::chrono::nanoseconds d);

// -listen's address form: "127.0.0.1:9443" or "[::1]:9443", an IP address (never a name)
// and a port from 1 to 65535. nullopt when malformed.
struct ListenAddress {
    std::string host;  // as the address prints
    unsigned port = 0;
    bool operator==(const ListenAddress &) const = default;
};
std::optional<ListenAddress> parseListenAddress(std::string_view text);

// A decimal number that fits in unsigned.
std::optional<unsigned> parseUnsigned(std::string_view text);

}  // namespace qvo
