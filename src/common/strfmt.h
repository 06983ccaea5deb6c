// printf-style appends to a std::string.
#pragma once

#include <cstdarg>
#include <string>

namespace node {

void str_vappendf(std::string &out, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
void str_appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace node
