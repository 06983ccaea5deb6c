// Category-masked debug lines on standard error.
#pragma once

#include <cstdint>

namespace node {

// Categories whose lines are written; a line is written when its mask shares a bit with this.
extern std::uint32_t unPrintMask;
// Text put before every debug line.
extern const char *szDebugPre;

void debugPrintL(std::uint32_t mask, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace node
