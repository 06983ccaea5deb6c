// The Date every answer carries. Formatting it is kept off the per-answer path: each thread
// formats it once a second.
#pragma once

#include <string_view>

namespace qvo {

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); valid on the calling
// thread until its next call.
std::string_view dateNow();

}  // namespace qvo
