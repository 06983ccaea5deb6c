/*
 * Formats and parses HTTP dates in UTC. httpDate writes IMF-fixdate via gmtime_r. parseHttpDate
 * tries three sscanf forms in turn and converts the result with timegm. dateNow caches the
 * formatted current second per thread.
 */
#include "server/date_header.h"

#include <array>
#include <cstdio>

namespace qvo {
namespace {

constexpr std::array<const char *, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char *, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Gives the month's 0-based index, or -1 for an unknown name, which parseHttpDate treats as a
// failed parse; the match is case-sensitive, so "jan" fails.
int monthIndex(const char *m) {
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (std::string_view(m) == kMonths[i]) return static_cast<int>(i);
    return -1;
}

}  // namespace

std::string httpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                  kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view s) {
    // Longer input is rejected up front; the copy gives sscanf a null-terminated string.
    if (s.size() > 64) return std::nullopt;
    const std::string text(s);
    const char *c = text.c_str();
    char wday[10], mon[4];
    int day = 0, year = 0, hour = 0, min = 0, sec = 0, used = 0;
    const auto whole = static_cast<int>(text.size());
    // Each form must take the whole text; %n is reached only when the form matched to its end.
    auto whole_match = [&](int fields) { return fields == 7 && used == whole; };
    bool ok = whole_match(std::sscanf(c, "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", wday, &day, mon,
                                      &year, &hour, &min, &sec, &used));
    if (!ok) {
        used = 0;
        ok = whole_match(std::sscanf(c, "%9[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", wday, &day, mon,
                                     &year, &hour, &min, &sec, &used));
        // RFC 850 two-digit years: 69 to 99 become 1969 to 1999, and 0 to 68 become 2000 to 2068.
        if (ok) year += year >= 69 ? 1900 : 2000;
    }
    if (!ok) {
        used = 0;
        ok = whole_match(std::sscanf(c, "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wday, mon, &day, &hour,
                                     &min, &sec, &year, &used));
    }
    int m = ok ? monthIndex(mon) : -1;
    // sec may be 60 for a leap second, and the day is not checked against the month's length;
    // timegm normalizes such values, so 31 Feb lands in March.
    if (m < 0 || day < 1 || day > 31 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 60 ||
        year < 1900)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = m;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return timegm(&tm);
}

std::string_view dateNow() {
    // Kept per thread, so no lock is needed; the text is reformatted only when the second changes,
    // and the returned view points into it.
    thread_local std::time_t formatted = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != formatted) {
        text = httpDate(now);
        formatted = now;
    }
    return text;
}

}  // namespace qvo
