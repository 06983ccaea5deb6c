/*
 * Tests three path helpers as pure string functions. cleanPath normalises a path lexically,
 * replacehome expands a leading $VAROR_HOME/ prefix and cleans the result, and joinPath joins
 * parts while skipping empty ones. None of the cases touch the file system.
 */
#include <gtest/gtest.h>

#include "paths.h"

namespace {

// ".." above the root is dropped ("/../.." gives "/") but kept on a relative path ("a/../.." gives
// ".."); empty input cleans to ".".
TEST(Paths, CleanIsLexical) {
    const std::pair<const char *, const char *> cases[] = {
        {"", "."},
        {"/", "/"},
        {"//a//b//", "/a/b"},
        {"a/./b/.", "a/b"},
        {"/a/../b", "/b"},
        {"/../..", "/"},
        {"a/../..", ".."},
        {"../a/../../b", "../../b"},
        {"a/b/../../..", ".."},
        {"./", "."},
        {"/a/b/c/../../d", "/a/d"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(qvo::cleanPath(in), want) << in;
}

TEST(Paths, ReplaceHome) {
    struct Case {
        const char *value, *home, *want;
    };
    // Only $VAROR_HOME followed by a slash at the very start is replaced. The bare name, a longer
    // name or one in the middle stays as it is. The result is cleaned, so a trailing slash on
    // home, doubled slashes and ".." steps all collapse.
    const Case cases[] = {
        {"$VAROR_HOME/runtime/logs", "/opt/node", "/opt/node/runtime/logs"},
        {"$VAROR_HOME/runtime/logs", "/opt/node/", "/opt/node/runtime/logs"},
        // An empty installation directory leaves a relative path.
        {"$VAROR_HOME/runtime/logs", "", "runtime/logs"},
        {"$VAROR_HOME", "/opt/node", "$VAROR_HOME"},
        {"$VAROR_HOMEX/a", "/opt/node", "$VAROR_HOMEX/a"},
        {"/etc/x.pem", "/opt/node", "/etc/x.pem"},
        {"x/$VAROR_HOME/a", "/opt/node", "x/$VAROR_HOME/a"},
        {"$VAROR_HOME/a/../b", "/opt/node", "/opt/node/b"},
        {"$VAROR_HOME/../../..", "/opt/node", "/"},
        {"$VAROR_HOME/", "/opt/node", "/opt/node"},
        {"$VAROR_HOME/keys//k.pem", "rel/home", "rel/home/keys/k.pem"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qvo::replacehome(c.value, c.home), c.want) << c.value << " " << c.home;
}

// A part that already starts with a slash is joined without doubling it, and empty parts add no
// separator.
TEST(Paths, JoinSkipsEmptyParts) {
    EXPECT_EQ(qvo::joinPath({"/opt/node", "runtime", "qvoadaptor", "download"}),
              "/opt/node/runtime/qvoadaptor/download");
    EXPECT_EQ(qvo::joinPath({"", "runtime"}), "runtime");
    EXPECT_EQ(qvo::joinPath({"", ""}), "");
    EXPECT_EQ(qvo::joinPath({"/srv", "/qvoproxy-1.2"}), "/srv/qvoproxy-1.2");
}

}  // namespace
