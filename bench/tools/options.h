// A small "--name value" / "--flag" command-line reader for the bench tools.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace bench {

class Options {
public:
    // flags: names that take no value.
    Options(int argc, char **argv, std::set<std::string> flags, std::set<std::string> valued) {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (a.rfind("--", 0) != 0) fail("unexpected argument " + a);
            a.erase(0, 2);
            if (flags.count(a)) {
                values_[a] = "1";
            } else if (valued.count(a)) {
                if (i + 1 >= argc) fail("--" + a + " needs a value");
                values_[a] = argv[++i];
            } else {
                fail("unknown option --" + a);
            }
        }
    }
    bool has(const std::string &k) const { return values_.count(k) != 0; }
    std::string str(const std::string &k, const std::string &def) const {
        auto it = values_.find(k);
        return it == values_.end() ? def : it->second;
    }
    long num(const std::string &k, long def) const {
        auto it = values_.find(k);
        if (it == values_.end()) return def;
        char *end = nullptr;
        long v = std::strtol(it->second.c_str(), &end, 10);
        if (end == it->second.c_str() || *end != '\0') fail("--" + k + " needs a number");
        return v;
    }
    double real(const std::string &k, double def) const {
        auto it = values_.find(k);
        if (it == values_.end()) return def;
        char *end = nullptr;
        double v = std::strtod(it->second.c_str(), &end);
        if (end == it->second.c_str() || *end != '\0') fail("--" + k + " needs a number");
        return v;
    }
    [[noreturn]] static void fail(const std::string &msg) {
        std::fprintf(stderr, "%s\n", msg.c_str());
        std::exit(2);
    }

private:
    std::map<std::string, std::string> values_;
};

// Thousands of sessions need as many descriptors: take the hard limit.
inline void raiseFdLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace bench
