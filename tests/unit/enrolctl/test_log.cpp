#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "log.h"
#include "startup.h"
#include "stderr_capture.h"

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        pmi.debug_flag = 0;
        pmi.debug_use_color = 0;
    }
    void TearDown() override {
        pmi.debug_flag = 0;
        pmi.debug_use_color = 0;
    }
};

const std::regex kLine(R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}),(\d{3})\] (.{6}) (.*)\n$)");

TEST_F(LogTest, LineHasStampMillisecondsPrefixAndMessage) {
    StderrCapture cap;
    lm_log("[I]%s %d", "hello", 42);
    const std::string out = cap.text();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, kLine)) << out;
    EXPECT_EQ(m[3], " INFO:");
    EXPECT_EQ(m[4], "hello 42");
}

TEST_F(LogTest, PrefixesAndVisibility) {
    struct Case {
        const char *format;
        int flag;
        const char *expect;  // null: not shown
    };
    const Case cases[] = {
        {"[F]m", 0, "FATAL:"}, {"[E]m", 0, "ERROR:"},   {"[W]m", 0, " WARN:"},   {"[I]m", 0, " INFO:"},
        {"[D]m", 0, nullptr}, {"[D]m", kDebugD, "debug:"}, {"[T]m", 0, nullptr}, {"[T]m", kDebugT, "trace:"},
        {"[Q]m", 0, nullptr}, {"[Q]m", kDebugQ, "=DBQ=:"}, {"[T]m", kDebugD, nullptr},
        {"[d]m", kDebugD | kDebugT | kDebugQ, nullptr}, {"[w]m", kDebugLower, " WARN:"},
        {"[Z]m", 0, "      "}, {"![I]m", 0, " INFO:"},
    };
    for (const Case &c : cases) {
        pmi.debug_flag = c.flag;
        StderrCapture cap;
        lm_log(c.format, 0);
        const std::string out = cap.text();
        if (!c.expect) {
            EXPECT_EQ(out, "") << c.format << " flag " << c.flag;
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out, m, kLine)) << c.format << ": " << out;
        EXPECT_EQ(m[3], c.expect) << c.format;
        EXPECT_EQ(m[4], "m") << c.format;
    }
}

TEST_F(LogTest, TrailingNewlines) {
    for (const char *fmt : {"[I]hello", "[I]hello\n"}) {
        StderrCapture cap;
        lm_log(fmt, 0);
        const std::string out = cap.text();
        ASSERT_TRUE(std::regex_match(out, kLine)) << out;
        EXPECT_EQ(out.substr(out.size() - 7), " hello\n");
    }
    StderrCapture cap;
    lm_log("[I]hello\n\n");
    const std::string out = cap.text();
    EXPECT_EQ(out.substr(out.size() - 7), " hello\n") << "two newlines end the line with exactly one";
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST_F(LogTest, EmptyMessageStillAWholeLine) {
    StderrCapture cap;
    lm_log("[I]%s", "");
    const std::string out = cap.text();
    EXPECT_TRUE(std::regex_match(out, kLine)) << out;
    EXPECT_EQ(out.substr(out.size() - 8), " INFO: \n");
}

TEST_F(LogTest, LongMessageCutTo2047Characters) {
    const std::string big(3000, 'x');
    StderrCapture cap;
    lm_log("[I]%s", big.c_str());
    const std::string out = cap.text();
    const std::size_t start = out.find(" INFO: ") + 7;
    EXPECT_EQ(out.size() - start, 2047u + 1u);
    EXPECT_EQ(out.back(), '\n');
}

TEST_F(LogTest, Colours) {
    pmi.debug_use_color = 1;
    pmi.debug_flag = kDebugT;
    struct Case {
        const char *format;
        const char *begin;
    };
    const Case cases[] = {
        {"[F]boom", "\033[7m\033[31m"},   {"[E]bad", "\033[31m"},         {"[W]warn", "\033[31m"},
        {"[T]f:1", "\033[37m"},           {"[I]XXX: look", "\033[31m"},   {"[I]FIXME: now", "\033[7m\033[31m"},
        {"[E]XXX: FIXME: both", "\033[7m\033[31m"},
    };
    for (const Case &c : cases) {
        StderrCapture cap;
        lm_log(c.format, 0);
        const std::string out = cap.text();
        const std::string begin = c.begin;
        ASSERT_EQ(out.compare(0, begin.size(), begin), 0) << c.format;
        EXPECT_EQ(out.at(begin.size()), '[') << c.format;
        EXPECT_EQ(out.substr(out.size() - 5), "\n\033[0m") << "colour end follows the newline: " << c.format;
    }
    // Levels without colour stay plain with colour on.
    StderrCapture cap;
    lm_log("[I]plain");
    const std::string out = cap.text();
    EXPECT_EQ(out.front(), '[');
    EXPECT_EQ(out.back(), '\n');
}

TEST_F(LogTest, ColourRoutines) {
    EXPECT_STREQ(lm_lt_to_color_begin('I', "text"), "");
    EXPECT_STREQ(lm_lt_to_color_begin('I', "a XXX: b"), "\033[31m");
    EXPECT_STREQ(lm_lt_to_color_begin('W', "FIXME: b"), "\033[7m\033[31m");
    EXPECT_STREQ(lm_lt_to_color_end('I', "XXX:"), "\033[0m");
    EXPECT_STREQ(lm_lt_to_color_end('I', "x"), "");
    EXPECT_STREQ(lm_lt_to_prefix('F'), "FATAL:");
    EXPECT_STREQ(lm_lt_to_prefix('?'), "      ");
}

TEST_F(LogTest, MalformedFormatAborts) {
    EXPECT_DEATH(lm_log("[I]"), R"(FATAL: .*log\.cpp:[0-9]+: lm_log: Assertion 'strlen\(format\) > 3' failed\.)");
    EXPECT_DEATH(lm_log("I] x"), R"(Assertion 'format\[0\] == '\[' && format\[2\] == '\]'' failed\.)");
}

TEST(LogHelpers, TimeOfDayAndPathJoin) {
    EXPECT_TRUE(std::regex_match(std::string(lm_gettimeofdayasstring()),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
    char *p = lm_utl_create_path("/opt/node", "runtime");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "/opt/node/runtime");
    std::free(p);
}

}  // namespace
