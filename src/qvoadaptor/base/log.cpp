/*
 * Writes timestamped log lines to one file descriptor shared by all threads. logf, logln and
 * logWrite build the text, formatLine prefixes the local date and time, and writeAll sends it to
 * g_fd under g_mutex. logStart opens the first file through logOpen, which switches g_fd after
 * writing the header. With a rotation period, logStart hands that file to a thread that passes
 * logRotate to rotationLoop as its rotation step. logStop joins that thread and points g_fd back
 * at standard error before any file is closed.
 */
#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "buildinfo.h"
#include "paths.h"
#include "rotation.h"
#include "settings.h"
#include "text.h"

namespace qvo {
namespace {

// Lines at a level above this are dropped; it is read and written with relaxed ordering, since no
// other data depends on its value.
std::atomic<unsigned> g_level{LtInfo};
std::mutex g_mutex;
int g_fd = STDERR_FILENO;  // the current destination; guarded by g_mutex
LogFile g_first;           // the first log file while no rotation task owns it

// Exists only while a rotation thread runs; logStop ends rotationLoop through clock.stop() before
// joining the thread.
struct Rotation {
    SystemRotationClock clock;
    std::thread thread;
};
std::unique_ptr<Rotation> g_rotation;

// Gives "YYYY/MM/DD hh:mm:ss " in local time; 32 bytes hold those 20 characters plus the
// terminator.
std::string datePrefix() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

// Loops because write may accept only part of the buffer; an interrupted call is retried, and any
// other error abandons the rest of the line.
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

std::string formatLine(std::string_view text) {
    std::string line = datePrefix();
    line.append(text);
    // line is never empty here because of the date prefix, so back() is valid; text already ending
    // in a newline gets no second one.
    if (line.back() != '\n') line += '\n';
    return line;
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
    const std::string line = formatLine(text);
    std::lock_guard lock(g_mutex);
    writeAll(g_fd, line);
}

// Formats into a 512-byte stack buffer first. vsnprintf returns the full length needed, so for a
// 600-character result the second pass sizes the string to 601 for the terminator, formats again
// from ap, then trims to 600. A negative return leaves text empty, which still logs a bare date
// line.
void logf(LogType lt, const char *format, ...) {
    if (!logEnabled(lt)) return;
    va_list ap;
    va_start(ap, format);
    char small[512];
    va_list copy;
    // vsnprintf consumes a va_list, so the first pass uses a copy and ap stays usable for the
    // second.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text;
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, ap);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(ap);
    logWrite(text);
}

// Rethrows the fault only to read what() from a std::exception; other thrown types and a null
// fault keep "unknown fault".
void logPanic(std::string_view tag, std::exception_ptr fault) {
    std::string what = "unknown fault";
    try {
        if (fault) std::rethrow_exception(fault);
    } catch (const std::exception &e) {
        what = e.what();
    } catch (...) {
    }
    // The frames of the task that caught the fault, from its catch site outwards.
    std::ostringstream trace;
    // Skipping one frame leaves out logPanic itself; the size_t maximum as depth takes every
    // remaining frame.
    trace << boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1));
    logAlways(tag, what, "\n" + std::string(trim(trace.str(), " \t\r\n")));
}

LogFile logOpen(const std::string &banner, std::string &err) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[64];
    std::strftime(name, sizeof name, "qvoadaptor-%Y-%m-%d--%H.%M.%S.log", &tm);
    const std::string path = joinPath({settings.logdir, name});
    // The name has one-second resolution, so a second open within the same second reuses and
    // truncates the file; O_CLOEXEC keeps the descriptor out of child processes.
    LogFile f(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!f) {
        err = "open " + path + ": " + std::strerror(errno);
        return f;
    }
    const std::string header = formatLine(banner) + formatLine(noticeText()) + formatLine(revisionText());
    // The header goes in first, so that no other line comes before it.
    std::lock_guard lock(g_mutex);
    writeAll(f.fd(), header);
    g_fd = f.fd();
    return f;
}

bool logRotate(const std::string &banner, LogFile &current) {
    std::string err;
    LogFile next = logOpen(banner, err);
    if (!next) {
        logln(LtError, "cannot rotate log file: ", err);
        return false;
    }
    logAlways("log rotated");
    current = std::move(next);  // closes the old file, no longer the destination
    return true;
}

std::string logStart(const std::string &banner, unsigned retDays) {
    std::string err;
    LogFile first = logOpen(banner, err);
    if (!first) return err;
    const RotationPeriod period = rotationPeriod(retDays);
    // Without rotation the file is parked in g_first so it stays open until logStop.
    if (period == RotationPeriod::None) {
        g_first = std::move(first);
        return {};
    }
    g_rotation = std::make_unique<Rotation>();
    // The lambda owns current, so the file closes only when the lambda is destroyed after its body
    // returns, by which time g_fd no longer refers to it.
    g_rotation->thread = std::thread([period, banner, current = std::move(first)]() mutable {
        rotationLoop(period, g_rotation->clock, [&] { return logRotate(banner, current); });
        // The destination is handed back to standard error before current closes.
        std::lock_guard lock(g_mutex);
        g_fd = STDERR_FILENO;
    });
    return {};
}

// The thread is joined before g_fd is reset so rotation cannot switch it again afterwards, and
// g_first is closed only once g_fd no longer refers to it.
void logStop() {
    if (g_rotation) {
        g_rotation->clock.stop();
        g_rotation->thread.join();
        g_rotation.reset();
    }
    std::lock_guard lock(g_mutex);
    g_fd = STDERR_FILENO;
    g_first = LogFile();
}

}  // namespace qvo
