// Version texts: comparison, the Server version record and the interface it selects.
#include <gtest/gtest.h>

#include <climits>

#include "session.h"
#include "version_discovery.h"

namespace {

TEST(CompareVersions, Table) {
    struct Case {
        const char *a, *b;
        int sign;  // -1, 0, 1
    } cases[] = {
        {"13.1.0.2040", "12.5.3", 1},       {"12.5.3", "12.5.3.0", 0}, {"12.5.3.1", "12.5.3", 1},
        {"11.5.0.3009", "11.5.0.3010", -1}, {"12.5.2", "12.5.3", -1},  {"2.0.0", "10.0.0", -1},
    };
    for (const Case &c : cases) {
        const int r = compare_versions(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(compare_versions("12.5.3.100", "12.5.3.40"), 60);
}

TEST(CompareVersions, ImproperFormats) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(compare_versions("12.5", "1.2.3"), INT_MIN);
    EXPECT_EQ(compare_versions("1.2.3", "x"), INT_MAX);
    EXPECT_EQ(compare_versions("", "1.2.3"), INT_MIN);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Version \"12.5\" not a proper format\n"
              "Version \"x\" not a proper format\n"
              "Version \"\" not a proper format\n");
}

TEST(CompareVersions, ExtremeNumbersDoNotOverflow) {
    EXPECT_LT(compare_versions("-2147483648.0.0", "2147483647.0.0"), INT_MAX);
}

struct ParseCase {
    const char *text;
    ServerVer v;
    int v2;
};

TEST(ServerVersion, TextToNumbersAndInterface) {
    const ParseCase cases[] = {
        {"11.5.0.3009", {11, 5, 0, 3009}, 0},
        {"11.5.0.3010", {11, 5, 0, 3010}, 1},
        {"11.5.1", {11, 5, 1, 0}, 1},
        {"12.0", {12, 0, 0, 0}, 1},
        {"", {0, 0, 0, 0}, 0},
        {"...", {0, 0, 0, 0}, 0},
        {"7", {7, 0, 0, 0}, 0},
        {"12.5x.3.1", {12, 0, 0, 0}, 1},
        {"12x.5.3", {12, 0, 0, 0}, 1},
        {"12.5.3y.9", {12, 5, 0, 0}, 1},
        {"12.5.3.9z", {12, 5, 3, 0}, 1},
        {"13..1.2.3.4", {13, 1, 2, 3}, 1},
    };
    for (const ParseCase &c : cases) {
        globStuff.server_version = ServerVer{99, 99, 99, 99};
        takeServerVersion(c.text);
        const ServerVer &v = globStuff.server_version;
        EXPECT_EQ(v.Major, c.v.Major) << c.text;
        EXPECT_EQ(v.Minor, c.v.Minor) << c.text;
        EXPECT_EQ(v.Patch, c.v.Patch) << c.text;
        EXPECT_EQ(v.Build, c.v.Build) << c.text;
        EXPECT_EQ(globStuff.bServerSupportsV2, c.v2) << c.text;
        EXPECT_EQ(globStuff.server_versionstr.value_or("<null>"), c.text);
    }
}

TEST(ServerVersion, AtMinimum) {
    globStuff.server_version = ServerVer{12, 5, 3, 100};
    EXPECT_TRUE(isserverversionatminimum(12, 5, 2, 9999, 0));
    EXPECT_TRUE(isserverversionatminimum(12, 5, 3, 99, 0));
    EXPECT_FALSE(isserverversionatminimum(12, 5, 3, 100, 0));
    EXPECT_TRUE(isserverversionatminimum(12, 5, 3, 100, 1));
    EXPECT_FALSE(isserverversionatminimum(12, 5, 3, 101, 1));
    EXPECT_FALSE(isserverversionatminimum(12, 6, 0, 0, 1));
    EXPECT_FALSE(isserverversionatminimum(13, 0, 0, 0, 1));
    EXPECT_TRUE(isserverversionatminimum(11, 99, 99, 99, 0));
}

}  // namespace
