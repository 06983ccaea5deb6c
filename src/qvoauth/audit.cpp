#include "audit.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qvoauth {

namespace {

constexpr std::size_t kMaxField = 128;

// The line an exit before the outcome still logs, empty when there is none, and the process
// that is to log it (a child that a PAM module forked and that exits must not).
std::string pending;
pid_t pendingPid = 0;

std::string escaped(const char *text, std::size_t max) {
    std::string out;
    std::size_t i = 0;
    for (; text[i] != '\0' && i < max; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7e || c == '\\') {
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

void logLine(bool accepted, const std::string &line) {
    ::openlog("qvoauth", LOG_PID, LOG_AUTHPRIV);
    ::syslog(accepted ? LOG_INFO : LOG_NOTICE, "%s", line.c_str());
    ::closelog();
}

void logPending() {
    if (!pending.empty() && ::getpid() == pendingPid) logLine(false, pending);
    pending.clear();
}

}  // namespace

std::string auditLine(bool accepted, const char *method, const char *user_name, const std::string &address) {
    return std::string(accepted ? "Accepted " : "Failed ") + escaped(method, kMaxField) + " login for " +
           escaped(user_name, kMaxField) + " from " +
           (address.empty() ? std::string("unknown") : escaped(address.c_str(), kMaxField));
}

void auditBegin(const char *method, const char *user_name, const std::string &address) {
    // Registered after every static object is made, so it runs before any is destroyed.
    static const bool registered = std::atexit(logPending) == 0;
    (void)registered;
    pending = auditLine(false, method, user_name, address) + " (dialogue ended)";
    pendingPid = ::getpid();
}

void auditOutcome(bool accepted, const char *method, const char *user_name, const std::string &address) {
    pending.clear();
    logLine(accepted, auditLine(accepted, method, user_name, address));
}

}  // namespace qvoauth
