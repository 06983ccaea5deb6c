#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "startup.h"

namespace {

TEST(MyGetline, LongLineComesBackWholeWithoutNewline) {
    const std::string line(200, 'a');
    std::FILE *f = std::tmpfile();
    std::fprintf(f, "%s\nsecond\n", line.c_str());
    std::rewind(f);
    auto got = mygetline(f, 0);
    EXPECT_EQ(std::string(got.get()), line);
    got = mygetline(f, 1);  // not a terminal: echo setting is skipped
    EXPECT_STREQ(got.get(), "second");
    got = mygetline(f, 0);  // end of input: empty, not null
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got.get(), "");
    std::fclose(f);
}

TEST(TextHelpers, Dupeaslowercase) {
    char *s = dupeaslowercase("NoTeS:ABC-12");
    EXPECT_STREQ(s, "notes:abc-12");
    std::free(s);
}

TEST(TextHelpers, MyStristr) {
    const char *hay = "some Notes:Auth:1";
    EXPECT_EQ(my_stristr(hay, "notes:"), hay + 5);
    EXPECT_EQ(my_stristr(hay, "AUTH:"), hay + 11);
    EXPECT_EQ(my_stristr(hay, "proxy:"), nullptr);
    EXPECT_EQ(my_stristr(hay, ""), hay);
    EXPECT_EQ(my_stristr("", ""), nullptr);
    EXPECT_EQ(my_stristr(nullptr, "a"), nullptr);
    EXPECT_EQ(my_stristr(hay, nullptr), nullptr);
    EXPECT_EQ(my_stristr("ab", "abc"), nullptr);
}

TEST(Startup, LoggingSettingLetters) {
    struct Case {
        const char *value;
        int flag;
        int colour;
    };
    const Case cases[] = {
        {nullptr, 0, 0},
        {"xyz", 0, 0},
        {"Tc", kDebugT, 1},
        {"d", kDebugD, 0},
        {"DQT", kDebugD | kDebugQ | kDebugT, 0},
        {"C", 0, 1},
    };
    for (const Case &c : cases) {
        pmi.debug_flag = 0;
        pmi.debug_use_color = 0;
        parseLoggingSetting(c.value);
        EXPECT_EQ(pmi.debug_flag, c.flag) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(pmi.debug_use_color, c.colour) << (c.value ? c.value : "(unset)");
    }
    pmi.debug_flag = 0;
    pmi.debug_use_color = 0;
}

}  // namespace

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

TEST(MyGetline, EchoOffOnAPseudoTerminalAndRestoredAfter) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios t {};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    ASSERT_TRUE(t.c_lflag & ECHO);
    std::FILE *in = fdopen(slave, "r");
    ASSERT_NE(in, nullptr);

    node::UniqueMalloc<char[]> got;
    std::thread reader([&] { got = mygetline(in, 1); });
    // Type only once echo is off: typed-ahead input is flushed by design.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool echo_off = false;
    while (std::chrono::steady_clock::now() < deadline) {
        tcgetattr(slave, &t);
        if (!(t.c_lflag & ECHO)) {
            echo_off = true;
            break;
        }
        std::this_thread::yield();
    }
    EXPECT_TRUE(echo_off);
    const char typed[] = "s3cret\n";
    ASSERT_EQ(write(master, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
    reader.join();
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got.get(), "s3cret");

    struct pollfd pfd {
        master, POLLIN, 0
    };
    EXPECT_EQ(poll(&pfd, 1, 100), 0) << "nothing may be echoed back";
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO) << "echo restored";
    std::fclose(in);
    close(master);
}

}  // namespace
