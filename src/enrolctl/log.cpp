#include "log.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "startup.h"

namespace {

constexpr char kRed[] = "\033[31m";
constexpr char kReverseRed[] = "\033[7m\033[31m";
constexpr char kWhite[] = "\033[37m";
constexpr char kReset[] = "\033[0m";

struct LevelInfo {
    const char *prefix;
    const char *colorBegin;
    const char *colorEnd;
    int showMask;  // 0: always shown
};

LevelInfo levelInfo(char lt) {
    switch (lt) {
        case 'D': return {"debug:", "", "", kDebugD};
        case 'E': return {"ERROR:", kRed, kReset, 0};
        case 'F': return {"FATAL:", kReverseRed, kReset, 0};
        case 'I': return {" INFO:", "", "", 0};
        case 'Q': return {"=DBQ=:", "", "", kDebugQ};
        case 'T': return {"trace:", kWhite, kReset, kDebugT};
        case 'W': return {" WARN:", kRed, kReset, 0};
        case 'd': return {"debug:", kWhite, kReset, kDebugLower};
        case 'e': return {"ERROR:", kRed, kReset, kDebugLower};
        case 'm': return {" INFO:", "", "", kDebugLower};
        case 't': return {"trace:", kWhite, kReset, kDebugLower};
        case 'w': return {" WARN:", kRed, kReset, kDebugLower};
        default: return {"      ", "", "", 0};
    }
}

[[noreturn]] void lmAssertFailed(const char *cond, int line) {
    lm_log("[F]%s:%d: %s: Assertion '%s' failed.", __FILE__, line, "lm_log", cond);
    std::abort();
}

char timeBuf[64];

}  // namespace

const char *lm_lt_to_prefix(char log_type) { return levelInfo(log_type).prefix; }

const char *lm_lt_to_color_begin(char log_type, const char *msg) {
    if (msg && std::strstr(msg, "FIXME:")) return kReverseRed;
    if (msg && std::strstr(msg, "XXX:")) return kRed;
    return levelInfo(log_type).colorBegin;
}

const char *lm_lt_to_color_end(char log_type, const char *msg) {
    if (msg && (std::strstr(msg, "FIXME:") || std::strstr(msg, "XXX:"))) return kReset;
    return levelInfo(log_type).colorEnd;
}

void lm_log(const char *format, ...) {
    if (format[0] == '!') ++format;
    if (!(std::strlen(format) > 3)) lmAssertFailed("strlen(format) > 3", __LINE__);
    if (!(format[0] == '[' && format[2] == ']'))
        lmAssertFailed("format[0] == '[' && format[2] == ']'", __LINE__);

    const char lt = format[1];
    char msg[2048];
    va_list ap;
    va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(msg, sizeof msg, format + 3, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    if (n < 0) msg[0] = '\0';

    std::size_t len = std::strlen(msg);
    if (len > 0 && msg[len - 1] == '\n') msg[--len] = '\0';

    struct timeval tv;
    gettimeofday(&tv, nullptr);

    const LevelInfo info = levelInfo(lt);
    if (info.showMask != 0 && (pmi.debug_flag & info.showMask) == 0) return;

    const char *cbegin = "";
    const char *cend = "";
    if (pmi.debug_use_color) {
        cbegin = lm_lt_to_color_begin(lt, msg);
        cend = lm_lt_to_color_end(lt, msg);
    }

    char stamp[32];
    struct tm tmv;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmv);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);

    const bool endsNl = len > 0 && msg[len - 1] == '\n';
    std::fprintf(stderr, "%s[%s,%03d] %s %s%s%s%s", cbegin, stamp, static_cast<int>(tv.tv_usec / 1000),
                 info.prefix, "", msg, endsNl ? "" : "\n", cend);
    std::fflush(stderr);
}

const char *lm_gettimeofdayasstring() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmv);
    std::strftime(timeBuf, sizeof timeBuf, "%Y-%m-%d %H:%M:%S", &tmv);
    return timeBuf;
}

char *lm_utl_create_path(const char *dir, const char *fn) {
    const std::size_t n = std::strlen(dir) + 1 + std::strlen(fn) + 1;
    char *p = static_cast<char *>(std::malloc(n));
    if (!p) return nullptr;
    std::snprintf(p, n, "%s/%s", dir, fn);
    return p;
}
