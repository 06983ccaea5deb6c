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

// A decimal number that fits in unsigned.
std::optional<unsigned> parseUnsigned(std::string_view text);

}  // namespace qvo
