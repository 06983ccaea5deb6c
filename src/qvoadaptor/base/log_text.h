// Text that comes from outside (request paths, versions, header values, addresses) made fit
// for a log line: it can neither break the line, forge others nor send terminal controls,
// and a long one cannot make the log grow by more than a bounded amount per line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvo {

// Bytes of outside text kept in a log line; the rest is replaced by a marker.
inline constexpr std::size_t kLogTextMax = 256;

// text with every byte outside printable ASCII, and the backslash, written as \xNN (two
// lower-case hex digits); beyond kLogTextMax bytes, cut and followed by "...(<n> bytes)" with
// the whole text's length.
std::string logSafe(std::string_view text);

}  // namespace qvo
