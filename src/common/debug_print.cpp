#include "debug_print.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace node {

std::uint32_t unPrintMask = 1;
const char *szDebugPre = "";

namespace {
std::time_t lastPrint = 0;
}

void debugPrintL(std::uint32_t mask, const char *fmt, ...) {
    if ((mask & unPrintMask) == 0) return;
    const std::time_t now = std::time(nullptr);
    const long long since = lastPrint == 0 ? 0 : static_cast<long long>(now - lastPrint);
    lastPrint = now;

    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);

    // "[[" marks a continuation line: indent it instead of repeating the prefix.
    if (std::strncmp(msg, "[[", 2) == 0) {
        std::fprintf(stderr, "        %s", msg + 2);
    } else {
        std::fprintf(stderr, "(%lld) %s%s", since, szDebugPre, msg);
    }
}

}  // namespace node
