/*
 * Parses the command line into a Settings object through one table, kOptions, where each entry
 * pairs a name and help text with either a pointer to the Settings field it fills or a Custom pair
 * of functions. parseOptions walks argv, splits -name=value, looks up the entry and hands the
 * value to assign, which picks a parser by the variant's alternative. usageText walks the same
 * table and reads defaults from a default-constructed Settings. parseUnsigned, parseListenAddress,
 * parseDuration and formatDuration are the parsers and the printer behind the table's types.
 */
#include "options.h"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <limits>
#include <variant>

namespace qvo {
namespace {

// An option whose value fills more than one field.
struct Custom {
    // The placeholder shown after the option name in the usage text.
    const char *type;
    // The error text when the value is refused.
    std::optional<std::string> (*assign)(std::string_view value, Settings &s);
    // Renders the current value, used for the default shown in the usage text.
    std::string (*show)(const Settings &s);
};

// The order of field's alternatives is fixed: typeName reads it by index, 0 number, 1 text, 2
// duration, 3 bool, anything else Custom.
struct Option {
    const char *name;
    const char *help;
    std::variant<unsigned Settings::*, std::string Settings::*, std::chrono::nanoseconds Settings::*,
                 bool Settings::*, Custom>
        field;
};

const Custom kListen{
    "[address:]port",
    [](std::string_view value, Settings &s) -> std::optional<std::string> {
        // A bare port keeps the old reading, and its old complaint.
        if (value.find(':') == std::string_view::npos) {
            // The bare form accepts any unsigned value, including 0 and numbers above 65535, which
            // the address form rejects.
            auto port = parseUnsigned(value);
            if (!port) return "not an unsigned number in range";
            s.listen = *port;
            s.listenHost.clear();
            return std::nullopt;
        }
        auto at = parseListenAddress(value);
        if (!at) return "not a port or an address:port such as 127.0.0.1:443 or [::1]:443";
        s.listen = at->port;
        s.listenHost = at->host;
        return std::nullopt;
    },
    [](const Settings &s) {
        if (s.listenHost.empty()) return std::to_string(s.listen);
        // A host containing ':' is bracketed, so the IPv6 host ::1 with port 9443 prints as
        // [::1]:9443, which parseListenAddress reads back.
        const bool v6 = s.listenHost.find(':') != std::string::npos;
        return (v6 ? "[" + s.listenHost + "]" : s.listenHost) + ":" + std::to_string(s.listen);
    },
};

// findOption searches the entries in this order and usageText prints them in it; only the first
// entry with a given name is ever found.
const std::array kOptions = {
    Option{"listen", "address:port (that address only) or port to serve https / wss on", kListen},
    Option{"cert", "https certificate file", &Settings::cert},
    Option{"key", "https key file", &Settings::key},
    Option{"root", "dir containing adaptor html files to serve", &Settings::root},
    Option{"logdir", "dir containing adaptor log files (unless standalone)", &Settings::logdir},
    Option{"loglevel", "log verbosity", &Settings::loglevel},
    Option{"logdays", "time log files are expected to be retained (affects log rotation)",
           &Settings::logdays},
    Option{"connect", "port to connect to qvopm", &Settings::connect},
    Option{"conntimeout", "http header read timeout", &Settings::conntimeout},
    Option{"draintimeout",
           "how long the exit sequence waits for open sessions before closing them (0: no limit)",
           &Settings::draintimeout},
    Option{"standalone", "connect directly to proxy (not pm)", &Settings::standalone},
    Option{"version", "print version information and exit", &Settings::versionAndExit},
    Option{"hstsmaxage", "HSTS max age (in seconds)", &Settings::hstsMaxAge},
    Option{
        "trustedproxies",
        "trusted reverse proxies (addresses or CIDR ranges) whose X-Real-IP / X-Forwarded-For are believed",
        &Settings::trustedproxies},
    Option{"proxyprotocol",
           "connections on -listen from -trustedproxies begin with a PROXY protocol header (v1 or v2)",
           &Settings::proxyprotocol},
    Option{"confineroot", "refuse files whose path, links resolved, leaves the served directory",
           &Settings::confineroot},
    Option{"cachesize", "bytes of small files kept in memory (0 turns the cache off)", &Settings::cachesize},
    Option{"metrics", "host:port to serve /metrics and /healthz on, plain http (off when empty)",
           &Settings::metrics},
};

const Option *findOption(std::string_view name) {
    for (const Option &o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

// Accepts exactly the listed spellings; "yes" or "TRUE " gives nullopt, reported as not true or
// false.
std::optional<bool> parseBool(std::string_view v) {
    for (const char *t : {"1", "t", "T", "true", "TRUE", "True"})
        if (v == t) return true;
    for (const char *f : {"0", "f", "F", "false", "FALSE", "False"})
        if (v == f) return false;
    return std::nullopt;
}

std::string quoted(std::string_view v) { return "\"" + std::string(v) + "\""; }

// Stores value in the option's field; an error text when it does not fit the option's type.
std::optional<std::string> assign(const Option &o, std::string_view value, Settings &s) {
    // The prefix is shared by every branch, e.g. invalid value "x" for option -loglevel: followed
    // by that branch's reason.
    const std::string bad = "invalid value " + quoted(value) + " for option -" + o.name + ": ";
    if (auto *f = std::get_if<unsigned Settings::*>(&o.field)) {
        auto v = parseUnsigned(value);
        if (!v) return bad + "not an unsigned number in range";
        s.*(*f) = *v;
    } else if (auto *f = std::get_if<std::string Settings::*>(&o.field)) {
        s.*(*f) = std::string(value);
    } else if (auto *f = std::get_if<std::chrono::nanoseconds Settings::*>(&o.field)) {
        auto v = parseDuration(value);
        if (!v) return bad + "not a duration such as 90s or 1m30s";
        s.*(*f) = *v;
    } else if (auto *f = std::get_if<bool Settings::*>(&o.field)) {
        auto v = parseBool(value);
        if (!v) return bad + "not true or false";
        s.*(*f) = *v;
    } else if (auto *f = std::get_if<Custom>(&o.field)) {
        // A Custom option's own reason is appended after the common prefix; on success it has
        // already written its fields.
        if (auto err = f->assign(value, s)) return bad + *err;
    }
    return std::nullopt;
}

// The defaults come from a Settings built once by its default constructor, so the usage text
// follows the initialisers in Settings.
std::string defaultText(const Option &o) {
    static const Settings defaults;
    if (auto *f = std::get_if<unsigned Settings::*>(&o.field)) return std::to_string(defaults.*(*f));
    if (auto *f = std::get_if<std::string Settings::*>(&o.field)) return quoted(defaults.*(*f));
    if (auto *f = std::get_if<std::chrono::nanoseconds Settings::*>(&o.field))
        return formatDuration(defaults.*(*f));
    if (auto *f = std::get_if<bool Settings::*>(&o.field)) return defaults.*(*f) ? "true" : "false";
    if (auto *f = std::get_if<Custom>(&o.field)) return f->show(defaults);
    return {};
}

std::string typeName(const Option &o) {
    switch (o.field.index()) {
        case 0: return " number";
        case 1: return " text";
        case 2: return " duration";
        // Booleans show no type, since they may stand alone on the command line.
        case 3: return "";
        // The Custom case; its type text gets a leading blank like the others.
        default: return std::string(" ") + std::get<Custom>(o.field).type;
    }
}

}  // namespace

// Accumulates in 64 bits and stops as soon as the value passes the unsigned maximum, so long digit
// strings cannot wrap. "", "+5" and "-1" are refused.
std::optional<unsigned> parseUnsigned(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > std::numeric_limits<unsigned>::max()) return std::nullopt;
    }
    return static_cast<unsigned>(v);
}

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    // The last colon separates the port, so the colons of "[::1]:443" stay inside host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const auto port = parseUnsigned(text.substr(colon + 1));
    if (!port || *port == 0 || *port > 65535) return std::nullopt;
    // An IPv6 address is bracketed, so that its colons stay apart from the port's.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(std::string(host), ec);
    if (ec || addr.is_v6() != bracketed) return std::nullopt;
    // The host is stored as the address prints, so "[0:0::1]:443" yields host "::1".
    return ListenAddress{addr.to_string(), *port};
}

// Reads a sign, then repeats number-then-unit parts, summing nanoseconds in unsigned 64 bits
// capped at the int64 maximum. "1m30s" gives 60e9 + 30e9 = 90e9 ns; "1.5h" gives 3600e9 +
// 5*3600e9/10 = 5400e9 ns.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Only a lone "0" after an optional sign may lack a unit. "" or "-" alone is refused just
    // below, and "10" later fails for want of a unit.
    if (text == "0") return std::chrono::nanoseconds(0);
    if (text.empty()) return std::nullopt;
    struct Unit {
        std::string_view suffix;
        std::uint64_t ns;
    };
    static constexpr Unit kUnits[] = {
        {"ns", 1},       {"us", 1000},         {"\xC2\xB5s", 1000},   {"\xCE\xBCs", 1000},
        {"ms", 1000000}, {"s", 1000000000ULL}, {"m", 60000000000ULL}, {"h", 3600000000000ULL},
    };
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t total = 0;
    while (!text.empty()) {
        // Whole part, optional fraction; at least one digit in all.
        std::uint64_t whole = 0;
        bool overflow = false;
        std::size_t i = 0, digits = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            // The flag is set rather than returning at once, so the digits are still consumed; the
            // part is then refused by the check after the fraction.
            if (whole > (kMax - 9) / 10) overflow = true;
            whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
        }
        std::uint64_t frac = 0, scale = 1;
        if (i < text.size() && text[i] == '.') {
            for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
                // scale stops growing once another factor of ten would pass kMax, so frac and
                // scale stay within 64 bits and later digits are ignored.
                if (scale <= kMax / 10) {  // further digits are below a nanosecond
                    frac = frac * 10 + static_cast<unsigned>(text[i] - '0');
                    scale *= 10;
                }
            }
        }
        if (digits == 0 || overflow) return std::nullopt;
        text.remove_prefix(i);
        std::size_t unitLen = 0;
        // The unit runs up to the next digit or '.', so the first part of "1m30s" has unit "m",
        // and "1ms" reads as the single unit "ms".
        while (unitLen < text.size() && text[unitLen] != '.' && (text[unitLen] < '0' || text[unitLen] > '9'))
            ++unitLen;
        const Unit *unit = nullptr;
        for (const Unit &u : kUnits)
            if (text.substr(0, unitLen) == u.suffix) unit = &u;
        if (!unit) return std::nullopt;
        text.remove_prefix(unitLen);
        // Checked before multiplying so whole * ns cannot exceed kMax.
        if (whole > kMax / unit->ns) return std::nullopt;
        std::uint64_t part = whole * unit->ns;
        // The fraction's share, rounded down to whole nanoseconds.
        part += static_cast<std::uint64_t>(static_cast<long double>(frac) * unit->ns / scale);
        // Written as a subtraction so the sum is checked without overflowing total.
        if (part > kMax - total) return std::nullopt;
        total += part;
    }
    auto v = static_cast<std::int64_t>(total);
    // total never exceeds the int64 maximum, so negating it stays in range.
    return std::chrono::nanoseconds(negative ? -v : v);
}

// Prints the largest unit that divides d exactly: two minutes gives "2m", ninety seconds gives
// "90s", 1500 ms gives "1500ms", and a negative value keeps its sign. The single-part output reads
// back through parseDuration to the same value.
std::string formatDuration(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    const auto n = d.count();
    if (n == 0) return "0s";
    if (n % duration_cast<nanoseconds>(hours(1)).count() == 0)
        return std::to_string(n / 3600000000000LL) + "h";
    if (n % duration_cast<nanoseconds>(minutes(1)).count() == 0)
        return std::to_string(n / 60000000000LL) + "m";
    if (n % 1000000000LL == 0) return std::to_string(n / 1000000000LL) + "s";
    if (n % 1000000LL == 0) return std::to_string(n / 1000000LL) + "ms";
    if (n % 1000LL == 0) return std::to_string(n / 1000LL) + "us";
    return std::to_string(n) + "ns";
}

// An option without "=" takes the next argument as its value unless it is boolean. Parsing stops
// at the first bad argument, leaving s with the fields set so far.
ParseResult parseOptions(int argc, const char *const *argv, Settings &s) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            // A "--" ends parsing, and any argument after it is reported as unexpected.
            if (i + 1 < argc) return {ParseResult::Error, "unexpected argument: " + std::string(argv[i + 1])};
            break;
        }
        if (arg.size() < 2 || arg.front() != '-')
            return {ParseResult::Error, "unexpected argument: " + std::string(arg)};
        // One or two leading dashes are stripped; "---x" leaves "-x", which is refused below, as
        // is "-=3".
        std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name.front() == '-' || name.front() == '=')
            return {ParseResult::Error, "bad option syntax: " + std::string(arg)};
        std::optional<std::string_view> value;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Option *o = findOption(name);
        if (!o) {
            // -h and -help are checked only after the table lookup fails, and they end parsing
            // with Help at once.
            if (name == "h" || name == "help") return {ParseResult::Help, {}};
            return {ParseResult::Error, "unknown option: -" + std::string(name)};
        }
        if (!value) {
            // A boolean given alone means true, so "-standalone false" sets standalone and then
            // fails on "false" as an unexpected argument; false needs "-standalone=false".
            if (std::holds_alternative<bool Settings::*>(o->field)) {
                value = "true";
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return {ParseResult::Error, "option needs a value: -" + std::string(name)};
            }
        }
        if (auto err = assign(*o, *value, s)) return {ParseResult::Error, *err};
    }
    return {};
}

// Each option prints as "  -name type", then an indented line with its help and "(default ...)".
std::string usageText(std::string_view program) {
    std::string out = "Usage: " + std::string(program) + " [options]\n";
    for (const Option &o : kOptions) {
        out += "  -";
        out += o.name;
        out += typeName(o);
        out += "\n    \t";
        out += o.help;
        out += " (default " + defaultText(o) + ")\n";
    }
    return out;
}

}  // namespace qvo
