// The adaptor's log: one line per call, each beginning "YYYY/MM/DD hh:mm:ss ",
// written with one write under one lock to the current destination (standard
// error until the first log file is open).
#pragma once

#include <boost/system/error_code.hpp>
#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "posix_util.h"

namespace qvo {

enum LogType : unsigned { LtError = 0, LtWarn = 1, LtInfo = 2, LtDebug = 3, LtTrace = 4 };

// The highest level written (the -loglevel setting).
void setLogLevel(unsigned level);
bool logEnabled(unsigned level);

namespace logdetail {
void appendItem(std::string &out, std::string_view s);
inline void appendItem(std::string &out, const char *s) { appendItem(out, std::string_view(s)); }
inline void appendItem(std::string &out, const std::string &s) { appendItem(out, std::string_view(s)); }
void appendItem(std::string &out, const boost::system::error_code &ec);
void appendItem(std::string &out, const std::error_code &ec);
void appendItem(std::string &out, const std::exception &e);
void appendItem(std::string &out, long long v);
void appendItem(std::string &out, unsigned long long v);
template <std::signed_integral T>
requires(!std::same_as<T, char>) void appendItem(std::string &out, T v) {
    appendItem(out, static_cast<long long>(v));
}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) void appendItem(std::string &out, T v) {
    appendItem(out, static_cast<unsigned long long>(v));
}

template <class... Items>
std::string join(const Items &...items) {
    std::string out;
    bool first = true;
    auto one = [&](const auto &item) {
        if (!first) out += ' ';
        first = false;
        appendItem(out, item);
    };
    (one(items), ...);
    return out;
}
}  // namespace logdetail

// Writes text as one line: the date prefix, the text, and a newline unless the text
// already ends with one. Written whatever the level is.
void logWrite(std::string_view text);

// Items joined by single blanks: texts as they are, numbers in decimal, an error as its message.
template <class... Items>
void logln(LogType lt, const Items &...items) {
    if (logEnabled(lt)) logWrite(logdetail::join(items...));
}

// An unconditional logln line (header lines, "Exiting", fatal messages...).
template <class... Items>
void logAlways(const Items &...items) {
    logWrite(logdetail::join(items...));
}

// printf-style; a newline is added unless the result already ends with one.
void logf(LogType lt, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Trace level: one logln-style line whose first item is the calling function's name.
template <class... Items>
void logTraceAt(const char *function, const Items &...items) {
    if (logEnabled(LtTrace)) logWrite(logdetail::join(function, items...));
}
#define logTrace(...) ::qvo::logTraceAt(__func__ __VA_OPT__(, ) __VA_ARGS__)

// An open log file; closed when destroyed.
class LogFile {
public:
    LogFile() = default;
    explicit LogFile(int fd) : fd_(fd) {}
    int fd() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }

private:
    node::UniqueFd fd_;
};

// Opens "qvoadaptor-YYYY-MM-DD--hh.mm.ss.log" (local time) in settings.logdir, writes its
// header lines (banner, notice, revision) and makes it the destination of every line.
// On failure the destination stays as it was and err says why.
LogFile logOpen(const std::string &banner, std::string &err);

// One rotation: a new log file takes current's place as the destination, "log rotated"
// goes into it and the old one is closed. When the new file cannot be opened, logging
// stays in current and the failure is logged; returns false then.
bool logRotate(const std::string &banner, LogFile &current);

// Opens the first log file and, when retDays picks a rotation period, starts the rotation
// task. Returns the open error's text, empty on success.
std::string logStart(const std::string &banner, unsigned retDays);

// Stops the rotation task and sends lines to standard error again.
void logStop();

// The unconditional line for an unexpected fault that ended a task's work: the tag, the
// fault's description and, after a newline, the stack trace where one is available.
void logPanic(std::string_view tag, std::exception_ptr fault);

}  // namespace qvo
