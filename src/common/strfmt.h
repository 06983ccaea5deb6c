// printf-style appends to a std::string.
#pragma once

#include <cstdarg>
#include <string>

namespace node {

void strVappendf(std::string &out, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
void strAppendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace node
