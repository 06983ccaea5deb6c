#include "strfmt.h"

#include <cstdio>

namespace node {

void strVappendf(std::string &out, const char *format, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    if (n > 0) {
        const std::size_t old = out.size();
        out.resize(old + static_cast<std::size_t>(n));
        std::vsnprintf(out.data() + old, static_cast<std::size_t>(n) + 1, format, ap2);
    }
    va_end(ap2);
}

void strAppendf(std::string &out, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    strVappendf(out, format, ap);
    va_end(ap);
}

}  // namespace node
