// CPU time of a process and its live descendants, from /proc/<pid>/stat. A bridge that
// forks a process per session is measured over the whole tree.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace bench {

struct ProcTimes {
    long ppid = 0;
    unsigned long long ticks = 0;  // utime + stime
};

inline bool readProcStat(long pid, ProcTimes &t) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *f = std::fopen(path, "r");
    if (!f) return false;
    char buf[1024];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name may hold blanks and parentheses: the fields follow the last ')'.
    const char *p = std::strrchr(buf, ')');
    if (!p) return false;
    char state;
    long ppid;
    unsigned long long ut, st;
    if (std::sscanf(p + 2, "%c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &ppid, &ut, &st) !=
        4)
        return false;
    t.ppid = ppid;
    t.ticks = ut + st;
    return true;
}

// Seconds of CPU used so far by pid and every live process below it; -1 when pid is gone.
inline double treeCpuSeconds(long pid) {
    if (pid <= 0) return -1;
    std::map<long, ProcTimes> all;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            char *end;
            long p = std::strtol(e->d_name, &end, 10);
            ProcTimes t;
            if (*end == '\0' && p > 0 && readProcStat(p, t)) all[p] = t;
        }
        closedir(d);
    }
    if (!all.count(pid)) return -1;
    std::set<long> tree{pid};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto &[p, t] : all)
            if (!tree.count(p) && tree.count(t.ppid)) grew = tree.insert(p).second;
    }
    unsigned long long ticks = 0;
    for (long p : tree) ticks += all[p].ticks;
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
