/*
 * Writes timestamped log lines to g_fd, which starts as standard error. A relaxed atomic level
 * lets logf return before doing any formatting. The message is formatted and dated outside the
 * lock, and only the write of a finished line runs under g_mutex, so lines from concurrent tasks
 * do not interleave.
 */
#include "log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qvo {
namespace {

// logEnabled passes a message when this level is at least the message's own, so a higher setting
// lets more types through.
std::atomic<unsigned> g_level{LtInfo};
std::mutex g_mutex;
int g_fd = STDERR_FILENO;  // the current destination; guarded by g_mutex

// localtime_r keeps this usable from several threads at once; the 32-byte buffer holds the 20
// characters of "YYYY/MM/DD HH:MM:SS " and its terminator.
std::string datePrefix() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

// Keeps writing after short writes and retries on EINTR; any other error drops the rest of the
// line without a report.
void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void setLogLevel(unsigned level) { g_level.store(level, std::memory_order_relaxed); }
bool logEnabled(unsigned level) { return g_level.load(std::memory_order_relaxed) >= level; }

namespace logdetail {
void appendItem(std::string &out, std::string_view s) { out.append(s); }
void appendItem(std::string &out, const boost::system::error_code &ec) { out += ec.message(); }
void appendItem(std::string &out, const std::error_code &ec) { out += ec.message(); }
void appendItem(std::string &out, const std::exception &e) { out += e.what(); }
void appendItem(std::string &out, long long v) { out += std::to_string(v); }
void appendItem(std::string &out, unsigned long long v) { out += std::to_string(v); }
}  // namespace logdetail

void logWrite(std::string_view text) {
    std::string line = datePrefix();
    line.append(text);
    // back() always has a character to read here because the date prefix is never empty; a text
    // that already ends in a newline gets no second one.
    if (line.back() != '\n') line += '\n';
    std::lock_guard lock(g_mutex);
    writeAll(g_fd, line);
}

// Messages are formatted in two passes: anything under 512 bytes fits the stack buffer, and longer
// text is formatted again straight into the string.
void logf(LogType lt, const char *format, ...) {
    if (!logEnabled(lt)) return;
    va_list ap;
    va_start(ap, format);
    char small[512];
    va_list copy;
    // The first vsnprintf uses up the argument list, so it works on a copy and ap stays intact for
    // the second pass.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text;
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        // One extra byte makes room for the terminator that vsnprintf writes, and the resize after
        // it trims that byte off. A formatting error (n negative) leaves text empty, so only the
        // date is logged.
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, ap);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(ap);
    logWrite(text);
}

// A null fault, or one that is not a std::exception, is logged as "unknown fault".
void logPanic(std::string_view tag, std::exception_ptr fault) {
    std::string what = "unknown fault";
    try {
        if (fault) std::rethrow_exception(fault);
    } catch (const std::exception &e) {
        what = e.what();
    } catch (...) {
    }
    logAlways(tag, what);
}

}  // namespace qvo
