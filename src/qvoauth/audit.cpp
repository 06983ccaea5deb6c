#include "audit.h"

#include <syslog.h>

#include <cstdio>

namespace qvoauth {

namespace {

constexpr std::size_t kMaxField = 128;

std::string escaped(const char *text, std::size_t max) {
    std::string out;
    std::size_t i = 0;
    for (; text[i] != '\0' && i < max; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text[i] != '\0') out += "[...]";
    return out;
}

}  // namespace

std::string audit_line(bool accepted, const char *method, const char *user_name, const std::string &address) {
    return std::string(accepted ? "Accepted " : "Failed ") + escaped(method, kMaxField) + " login for " +
           escaped(user_name, kMaxField * 2) + " from " +
           (address.empty() ? std::string("unknown") : escaped(address.c_str(), kMaxField));
}

void audit_outcome(bool accepted, const char *method, const char *user_name, const std::string &address) {
    ::openlog("qvoauth", LOG_PID, LOG_AUTHPRIV);
    ::syslog(accepted ? LOG_INFO : LOG_NOTICE, "%s",
             audit_line(accepted, method, user_name, address).c_str());
    ::closelog();
}

}  // namespace qvoauth
