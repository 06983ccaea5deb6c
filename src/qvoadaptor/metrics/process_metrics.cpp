// The standard process figures, from /proc: CPU time, memory, descriptors, start time.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/exporter.h"

namespace qvo {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Raw figures from /proc/self/stat. cpuSeconds is already in seconds; the others stay in the
// kernel's units (ticks, bytes, pages).
struct ProcStat {
    double cpuSeconds = 0;
    double startTicks = 0;  // clock ticks after boot
    double virtualBytes = 0;
    double residentPages = 0;
};

// A file that cannot be opened yields an empty string. readStat then fails at the search for ')',
// and bootTime returns 0.
std::string readAll(const char *path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// /proc/self/stat: the command name (field 2) is in parentheses and may hold blanks, so the
// fields are counted from the last ')'.
bool readStat(ProcStat &st) {
    const std::string text = readAll("/proc/self/stat");
    // The last ')' is used because the name can contain one: a command "a) b" shows as "(a) b)".
    const auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(text.substr(close + 1));
    std::vector<std::string> fields;  // from field 3 (the state) to field 24 (rss)
    // The first token after ')' is field 3, so 22 tokens reach field 24. field(n) maps field
    // number n to index n-3, so field 14 is index 11.
    for (std::string f; fields.size() < 22 && in >> f;) fields.push_back(std::move(f));
    if (fields.size() < 22) return false;
    const auto field = [&](std::size_t n) { return std::strtod(fields[n - 3].c_str(), nullptr); };
    // User plus system time in ticks, divided by ticks per second: 250 ticks at 100 Hz gives 2.5
    // s.
    st.cpuSeconds = (field(14) + field(15)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    st.startTicks = field(22);
    st.virtualBytes = field(23);
    st.residentPages = field(24);
    return true;
}

// The boot time, in seconds since the epoch ("btime" in /proc/stat).
double bootTime() {
    // Reads a key at the start of each line and skips the rest of the line when the key does not
    // match. Without "btime" the result is 0.
    std::istringstream in(readAll("/proc/stat"));
    std::string key;
    double value = 0;
    while (in >> key) {
        if (key == "btime" && in >> value) return value;
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

// Entries of /proc/self/fd, without the one this listing itself holds open.
double openDescriptors() {
    DIR *d = ::opendir("/proc/self/fd");
    if (!d) return 0;
    // The descriptor the listing holds is itself an entry. If opendir got descriptor 7, the entry
    // "7" is not counted.
    const std::string own = std::to_string(::dirfd(d));
    double n = 0;
    while (const dirent *e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != ".." && name != own) ++n;
    }
    ::closedir(d);
    return n;
}

// A family with a single unlabeled sample; the value goes into the counter or the gauge slot
// according to type.
MetricFamily one(const char *name, const char *help, MetricType type, double value) {
    ClientMetric m;
    if (type == MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    return MetricFamily{name, help, type, {m}};
}

}  // namespace

std::vector<MetricFamily> ProcessCollector::Collect() const {
    std::vector<MetricFamily> out;
    ProcStat st;
    // When /proc/self/stat cannot be read, its four families are left out, while the descriptor
    // families are still reported.
    if (readStat(st)) {
        const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        out.push_back(one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                          MetricType::Counter, st.cpuSeconds));
        // btime plus the start ticks over ticks per second: btime 1000 with 500 ticks at 100 Hz
        // gives 1005.
        out.push_back(one("process_start_time_seconds",
                          "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                          bootTime() + st.startTicks / ticks));
        out.push_back(one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                          st.virtualBytes));
        out.push_back(one("process_resident_memory_bytes", "Resident memory size in bytes.",
                          MetricType::Gauge,
                          st.residentPages * static_cast<double>(::sysconf(_SC_PAGESIZE))));
    }
    out.push_back(
        one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, openDescriptors()));
    struct rlimit lim {};
    // rlim_cur is the soft limit, the one open() is held to.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
        out.push_back(one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                          static_cast<double>(lim.rlim_cur)));
    return out;
}

}  // namespace qvo
