/*
 * Tests the command-line parser, its usage text and the value parsers it uses for durations and
 * unsigned numbers. Each option test sends an argv-like list through the local parse helper into a
 * fresh Settings. It then checks either the fields that were set or the ParseResult outcome and
 * its exact error text. The tables cover the -name, --name and -name=value spellings, booleans,
 * repeated options, the "--" terminator, errors and help. Further tests call parseDuration,
 * formatDuration and parseUnsigned directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "options.h"

namespace {

using namespace std::chrono_literals;
using qvo::ParseResult;
using qvo::Settings;

// Prepends a program name so the list looks like a real argv with argv[0] in place, and argc
// counts that entry: {"-listen", "443"} becomes argc 3. args is taken by value, so the insert
// never changes the caller's table.
ParseResult parse(std::vector<const char *> args, Settings &s) {
    args.insert(args.begin(), "qvoadaptor");
    return qvo::parseOptions(static_cast<int>(args.size()), args.data(), s);
}

TEST(Options, NamesValuesAndBooleansInEveryForm) {
    // A captureless lambda converts to this plain function pointer, so each case row can carry its
    // own check on the parsed Settings.
    struct Case {
        std::vector<const char *> args;
        void (*check)(const Settings &);
    };
    // A repeated option keeps the last value ({"-listen","1","-listen","2"} leaves 2). A value
    // after '=' may itself hold '=' or be empty. A value that starts with '-' is still taken when
    // the option needs one, and a trailing "--" ends options without error.
    const Case cases[] = {
        {{"-listen", "443"}, [](const Settings &s) { EXPECT_EQ(s.listen, 443u); }},
        {{"--listen=8443"}, [](const Settings &s) { EXPECT_EQ(s.listen, 8443u); }},
        {{"-connect=5511", "--loglevel", "4"},
         [](const Settings &s) { EXPECT_EQ(std::pair(s.connect, s.loglevel), std::pair(5511u, 4u)); }},
        {{"-listen", "1", "-listen", "2"}, [](const Settings &s) { EXPECT_EQ(s.listen, 2u); }},
        {{"-standalone"}, [](const Settings &s) { EXPECT_TRUE(s.standalone); }},
        {{"-standalone", "-standalone=false"}, [](const Settings &s) { EXPECT_FALSE(s.standalone); }},
        // A boolean never takes the next argument as its value.
        {{"--standalone", "-listen", "7"},
         [](const Settings &s) { EXPECT_EQ(std::pair(s.standalone, s.listen), std::pair(true, 7u)); }},
        {{"-version=true"}, [](const Settings &s) { EXPECT_TRUE(s.versionAndExit); }},
        {{"-conntimeout", "1m30s"}, [](const Settings &s) { EXPECT_EQ(s.conntimeout, 90s); }},
        {{"-cert", "-odd.pem"}, [](const Settings &s) { EXPECT_EQ(s.cert, "-odd.pem"); }},
        {{"-key=a=b"}, [](const Settings &s) { EXPECT_EQ(s.key, "a=b"); }},
        {{"-root="}, [](const Settings &s) { EXPECT_EQ(s.root, ""); }},
        {{"-hstsmaxage", "0", "-logdays", "36524"},
         [](const Settings &s) { EXPECT_EQ(std::pair(s.hstsMaxAge, s.logdays), std::pair(0u, 36524u)); }},
        {{"-trustedproxies", "10.0.0.0/8"},
         [](const Settings &s) { EXPECT_EQ(s.trustedproxies, "10.0.0.0/8"); }},
        {{"-confineroot"}, [](const Settings &s) { EXPECT_TRUE(s.confineroot); }},
        {{"-listen", "1", "--"}, [](const Settings &s) { EXPECT_EQ(s.listen, 1u); }},
    };
    for (const Case &c : cases) {
        Settings s;
        ParseResult r = parse(c.args, s);
        // The trace names each case by its first argument, so a failing check inside c.check
        // reports which row it came from.
        SCOPED_TRACE(c.args.front());
        // ASSERT leaves the whole test on the first failed parse, so no check runs on Settings
        // that were only partly filled.
        ASSERT_EQ(r.outcome, ParseResult::Ok) << r.error;
        c.check(s);
    }
}

// An empty argument list must leave every default as it was. The cert default keeps its
// $VAROR_HOME placeholder, so expansion is not part of parsing.
TEST(Options, DefaultsAreKeptWithoutArguments) {
    Settings s;
    ASSERT_EQ(parse({}, s).outcome, ParseResult::Ok);
    EXPECT_EQ(s.cert, "$VAROR_HOME/runtime/keys/qvocert.pem");
    EXPECT_EQ(s.conntimeout, 60s);
    EXPECT_EQ(s.connect, 5510u);
    EXPECT_EQ(s.hstsMaxAge, 31536000u);
}

// Each row gives the expected outcome and the exact error text; Help always comes with an empty
// error, even when valid options came before the help flag.
TEST(Options, ErrorsAndHelp) {
    struct Case {
        std::vector<const char *> args;
        ParseResult::Outcome outcome;
        std::string error;
    };
    // An unknown name is reported in single-dash form even when it was given as --nosuch=1. A
    // third dash or an empty name is bad syntax. A bare word, a lone "-" or anything after "--" is
    // an unexpected argument.
    const Case cases[] = {
        {{"-nosuch"}, ParseResult::Error, "unknown option: -nosuch"},
        {{"--nosuch=1"}, ParseResult::Error, "unknown option: -nosuch"},
        {{"-listen"}, ParseResult::Error, "option needs a value: -listen"},
        {{"-listen", "x1"},
         ParseResult::Error,
         "invalid value \"x1\" for option -listen: not an unsigned number in range"},
        {{"-listen="},
         ParseResult::Error,
         "invalid value \"\" for option -listen: not an unsigned number in range"},
        {{"-conntimeout=10"},
         ParseResult::Error,
         "invalid value \"10\" for option -conntimeout: not a duration such as 90s or 1m30s"},
        {{"-standalone=yes"},
         ParseResult::Error,
         "invalid value \"yes\" for option -standalone: not true or false"},
        {{"---listen=1"}, ParseResult::Error, "bad option syntax: ---listen=1"},
        {{"-=1"}, ParseResult::Error, "bad option syntax: -=1"},
        {{"listen"}, ParseResult::Error, "unexpected argument: listen"},
        {{"-"}, ParseResult::Error, "unexpected argument: -"},
        {{"--", "x"}, ParseResult::Error, "unexpected argument: x"},
        {{"-h"}, ParseResult::Help, ""},
        {{"-listen", "1", "--help"}, ParseResult::Help, ""},
    };
    for (const Case &c : cases) {
        Settings s;
        ParseResult r = parse(c.args, s);
        // EXPECT rather than ASSERT, so all rows are checked even after one of them fails.
        EXPECT_EQ(r.outcome, c.outcome) << c.args.front();
        EXPECT_EQ(r.error, c.error);
    }
}

// Each listed block must appear verbatim: two spaces, the name and value kind (none for a
// boolean), a newline, four spaces and a tab, the help, then the default in brackets. Text
// defaults are quoted. Durations print through formatDuration, so the 60s default shows as "1m".
TEST(Options, UsageShowsEveryOptionWithHelpAndDefault) {
    const std::string u = qvo::usageText("qvoadaptor");
    for (const char *line : {
             "  -listen [address:]port\n    \taddress:port (that address only) or port to serve https / wss "
             "on "
             "(default 0)\n",
             "  -draintimeout duration\n    \thow long the exit sequence waits for open sessions before "
             "closing "
             "them (0: no limit) (default 0s)\n",
             "  -key text\n    \thttps key file (default \"$VAROR_HOME/runtime/keys/qvopriv.pem\")\n",
             "  -root text\n    \tdir containing adaptor html files to serve (default "
             "\"$VAROR_HOME/runtime/packages\")\n",
             "  -logdir text\n    \tdir containing adaptor log files (unless standalone) (default "
             "\"$VAROR_HOME/runtime/logs\")\n",
             "  -loglevel number\n    \tlog verbosity (default 2)\n",
             "  -logdays number\n    \ttime log files are expected to be retained (affects log rotation) "
             "(default 0)\n",
             "  -connect number\n    \tport to connect to qvopm (default 5510)\n",
             "  -conntimeout duration\n    \thttp header read timeout (default 1m)\n",
             "  -version\n    \tprint version information and exit (default false)\n",
         })
        EXPECT_NE(u.find(line), std::string::npos) << line;
}

// -listen takes either a bare port or address:port, with IPv4 plain or IPv6 in brackets, and
// splits it into listenHost and listen.
TEST(Options, ListenTakesAPortOrAnAddressWithAPort) {
    struct Case {
        const char *value;
        std::string host;
        unsigned port;
    };
    // A bare port is not range-checked (70000 passes), while the address form needs a port from 1
    // to 65535. The IPv6 host comes back normalised: [0:0::1] gives ::1.
    const Case good[] = {
        {"443", "", 443},
        {"0", "", 0},
        // A bare port keeps its old reading, range left to the listener.
        {"70000", "", 70000},
        {"127.0.0.1:9443", "127.0.0.1", 9443},
        {"[::1]:9443", "::1", 9443},
        {"0.0.0.0:1", "0.0.0.0", 1},
        {"[0:0::1]:65535", "::1", 65535},
    };
    for (const Case &c : good) {
        Settings s;
        // Presetting a host shows that a bare port resets listenHost to the empty string rather
        // than keeping an earlier address.
        s.listenHost = "10.0.0.1";  // a later bare port drops an earlier address
        ParseResult r = parse({"-listen", c.value}, s);
        ASSERT_EQ(r.outcome, ParseResult::Ok) << c.value << ": " << r.error;
        EXPECT_EQ(std::pair(s.listenHost, s.listen), std::pair(c.host, c.port)) << c.value;
    }
    // Every rejected address form below gets this same message tail after the quoted value and
    // option name.
    const std::string addressError = ": not a port or an address:port such as 127.0.0.1:443 or [::1]:443";
    // The refused forms are host names, unbracketed IPv6, bracketed IPv4, a missing host or port,
    // a bracketed address without ":port", a three-part IPv4, port 0 or 65536, and junk in the
    // port.
    for (const char *bad :
         {"127.0.0.1:", ":443", "127.0.0.1:0", "127.0.0.1:65536", "localhost:443", "::1:443",
          "[127.0.0.1]:443", "[::1]", "[::1]443", "1.2.3:443", "127.0.0.1:44x"}) {
        Settings s;
        ParseResult r = parse({"-listen", bad}, s);
        EXPECT_EQ(r.outcome, ParseResult::Error) << bad;
        EXPECT_EQ(r.error, "invalid value \"" + std::string(bad) + "\" for option -listen" + addressError);
    }
}

// The same Settings is reused after a good parse; the failing second parse must still report the
// unit-less value as not a duration.
TEST(Options, DrainTimeoutIsADurationOffByDefault) {
    Settings s;
    EXPECT_EQ(s.draintimeout, 0s);
    ASSERT_EQ(parse({"-draintimeout", "1m30s"}, s).outcome, ParseResult::Ok);
    EXPECT_EQ(s.draintimeout, 90s);
    EXPECT_EQ(parse({"-draintimeout", "30"}, s).error,
              "invalid value \"30\" for option -draintimeout: not a duration such as 90s or 1m30s");
}

// A duration is one or more number+unit pairs with an optional sign in front. A fraction may leave
// either side of the point empty, but not both. "0" is accepted without a unit while "5" and "1.5"
// are not. Digits below a nanosecond are dropped: 1.0000000009s gives 1s. 2562047h fits in signed
// 64-bit nanoseconds (about 9.22e18), but 2562048h and the 20-digit count do not and are rejected.
TEST(Durations, Parse) {
    struct Case {
        const char *text;
        std::chrono::nanoseconds want;
    };
    const Case good[] = {
        {"0", 0ns},       {"1ns", 1ns},          {"10us", 10us},           {"1\xC2\xB5s", 1us},
        {"300ms", 300ms}, {"1.5s", 1500ms},      {".5s", 500ms},           {"1.s", 1s},
        {"1m30s", 90s},   {"2h45m", 165min},     {"1h0m0.25s", 3600250ms}, {"-1.5h", -90min},
        {"+5s", 5s},      {"1.0000000009s", 1s}, {"2562047h", 2562047h},
    };
    for (const Case &c : good) EXPECT_EQ(qvo::parseDuration(c.text), c.want) << c.text;
    for (const char *bad :
         {"", "5", "s", "1x", "1.5", "1s5", ".s", "-", "1e3s", "1 s", "2562048h", "99999999999999999999s"})
        EXPECT_EQ(qvo::parseDuration(bad), std::nullopt) << bad;
}

// The chosen unit must divide the value exactly. 60s is whole minutes, so it prints "1m". 90s is
// not, so it stays "90s". 1500ms is not whole seconds, so it stays "1500ms". Zero prints as "0s".
TEST(Durations, FormatUsesTheLargestExactUnit) {
    EXPECT_EQ(qvo::formatDuration(60s), "1m");
    EXPECT_EQ(qvo::formatDuration(90s), "90s");
    EXPECT_EQ(qvo::formatDuration(2h), "2h");
    EXPECT_EQ(qvo::formatDuration(1500ms), "1500ms");
    EXPECT_EQ(qvo::formatDuration(0s), "0s");
}

// Only plain decimal digits are accepted, with leading zeros allowed, up to 4294967295. One more
// overflows, and a sign, hex, exponent or trailing space is refused.
TEST(Unsigned, DecimalWithinRange) {
    EXPECT_EQ(qvo::parseUnsigned("4294967295"), 4294967295u);
    EXPECT_EQ(qvo::parseUnsigned("007"), 7u);
    for (const char *bad : {"", "4294967296", "+1", "-1", "0x10", "1 ", "1e3"})
        EXPECT_EQ(qvo::parseUnsigned(bad), std::nullopt) << bad;
}

}  // namespace
