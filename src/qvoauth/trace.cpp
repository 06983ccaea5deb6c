#include "trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "dialogue.h"
#include "posix_util.h"
#include "state.h"

namespace qvoauth {

namespace {
constexpr long kMaxLogSize = 65535;
constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Opens path for appending, created 0600 when absent, one component at a time: a symbolic link
// anywhere in the path is refused instead of followed, so that whoever may write a directory
// on the way cannot point the log at a file elsewhere.
node::UniqueFd openLog(const std::string &path) {
    constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    constexpr int kLogFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    node::UniqueFd dir(::open(path[0] == '/' ? "/" : ".", kDirFlags));
    std::string::size_type at = 0;
    for (;;) {
        at = path.find_first_not_of('/', at);
        if (!dir || at == std::string::npos) return node::UniqueFd();
        const auto slash = path.find('/', at);
        const std::string name = path.substr(at, slash == std::string::npos ? slash : slash - at);
        if (slash == std::string::npos)
            return node::UniqueFd(::openat(dir.get(), name.c_str(), kLogFlags, 0600));
        dir = node::UniqueFd(::openat(dir.get(), name.c_str(), kDirFlags));
        at = slash;
    }
}

}  // namespace

void trace(int level, const char *fmt, ...) {
    if (trace_level < level) return;
    char line[1024];
    int prefix = std::snprintf(line, sizeof line, "Authenticator_Trace: ");
    va_list ap;
    va_start(ap, fmt);
    // The message part is cut at 1002 bytes.
    std::vsnprintf(line + prefix, 1003, fmt, ap);
    va_end(ap);
    pm_send_prompt(PM_PROMPT_TRACE, "%s", line);
}

std::string logEntry(const char *text, const std::tm &tm) {
    const int hour12 = tm.tm_hour > 12 ? tm.tm_hour - 12 : tm.tm_hour;
    const char ampm = tm.tm_hour >= 12 ? 'P' : 'A';
    const char *day = tm.tm_wday >= 0 && tm.tm_wday < 7 ? kDays[tm.tm_wday] : "???";
    const char *mon = tm.tm_mon >= 0 && tm.tm_mon < 12 ? kMonths[tm.tm_mon] : "???";
    const int n = std::snprintf(nullptr, 0, "%s %d:%02d:%02d %cM %s, %s %d, %d\n\n", text, hour12, tm.tm_min,
                                tm.tm_sec, ampm, day, mon, tm.tm_mday, tm.tm_year + 1900);
    std::string out(static_cast<std::size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, "%s %d:%02d:%02d %cM %s, %s %d, %d\n\n", text, hour12,
                  tm.tm_min, tm.tm_sec, ampm, day, mon, tm.tm_mday, tm.tm_year + 1900);
    return out;
}

void LogWriteWithTime(const char *fmt, ...) {
    if (szAuthLogFile.empty()) return;
    // Opened as root, possibly in a directory others can write: anything but a plain file of
    // this process's user with no other name is refused (another user's file, or a hard link,
    // may have been planted to receive user names or to have a file elsewhere emptied), a new
    // log is readable by its owner only, and emptying a grown log goes through this descriptor.
    const node::UniqueFd fd = openLog(szAuthLogFile);
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
        return;
    if (st.st_size > kMaxLogSize && ::ftruncate(fd.get(), 0) != 0) return;

    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);

    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (now == static_cast<std::time_t>(-1) || ::localtime_r(&now, &tm) == nullptr) return;
    const std::string entry = logEntry(text, tm);
    // One write per entry, so that entries of concurrent runs never interleave.
    const ssize_t written = ::write(fd.get(), entry.data(), entry.size());
    (void)written;
}

}  // namespace qvoauth
