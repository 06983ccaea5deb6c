#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "request.h"
#include "state.h"

using namespace qvoauth;

TEST(ReadDecimal, ReadsLikeAtoi) {
    const struct {
        const char *in;
        int want;
    } cases[] = {{"42", 42},
                 {"  7x", 7},
                 {"-3", -3},
                 {"+9", 9},
                 {"abc", 0},
                 {"", 0},
                 {"99999999999999", INT_MAX},
                 {"-99999999999999", INT_MIN}};
    for (const auto &c : cases) EXPECT_EQ(readDecimal(c.in), c.want) << c.in;
}

TEST(CfgGetString, FirstMemberIgnoringCaseAndOnlyStrings) {
    const CjsonPtr doc(cJSON_Parse(R"({"Key": "a", "KEY": "b", "num": 5, "Num": "x"})"));
    EXPECT_STREQ(CfgGetString(doc.get(), "key", "d"), "a");
    EXPECT_STREQ(CfgGetString(doc.get(), "NUM", "d"), "d");
    EXPECT_STREQ(CfgGetString(doc.get(), "absent", "d"), "d");
    EXPECT_STREQ(CfgGetString(nullptr, "key", "d"), "d");
    const CjsonPtr arr(cJSON_Parse(R"(["Key"])"));
    EXPECT_STREQ(CfgGetString(arr.get(), "Key", "d"), "d");
}

TEST(LookupAuthMethod, ExactNames) {
    EXPECT_NE(lookup_auth_method("Native"), nullptr);
    EXPECT_NE(lookup_auth_method("PAM"), nullptr);
    EXPECT_NE(lookup_auth_method("Native"), lookup_auth_method("PAM"));
    EXPECT_EQ(lookup_auth_method("pam"), nullptr);
    EXPECT_EQ(lookup_auth_method("native"), nullptr);
    EXPECT_EQ(lookup_auth_method(""), nullptr);
}

// Runs applyConfiguration on a document with trace lines going into a socket pair.
class Configuration : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    void TearDown() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    AuthFunc apply(const std::string &json) {
        pm_socket = fds_[0];
        trace_level = 1;
        bRegex = 1;
        nDelayPamInfo = 0;
        const CjsonPtr doc(cJSON_Parse(json.c_str()));
        return applyConfiguration(doc.get());
    }
    int fds_[2]{};
};

TEST_F(Configuration, KeysAbsentEmptyAndSet) {
    const std::string m = R"("AuthenticationMethod": "PAM")";
    ASSERT_NE(apply("{" + m + "}"), nullptr);
    EXPECT_EQ(trace_level, 1);
    EXPECT_EQ(nDelayPamInfo, 5);
    EXPECT_EQ(bRegex, 1);
    EXPECT_EQ(PAMPasswordPrompt, "Password:");
    EXPECT_EQ(szAuthLogFile, "");

    ASSERT_NE(
        apply(
            "{" + m +
            R"(, "TraceLevel": "", "SecondsToDelayPamInfo": "", "RegexPasswordPrompt": "", "PAMPasswordPrompt": ""})"),
        nullptr);
    EXPECT_EQ(trace_level, 1);
    EXPECT_EQ(nDelayPamInfo, 0);
    EXPECT_EQ(bRegex, 1);
    EXPECT_EQ(PAMPasswordPrompt, "Password:");

    ASSERT_NE(apply("{" + m +
                    R"(, "TraceLevel": 9, "SecondsToDelayPamInfo": "3s", "RegexPasswordPrompt": "0",
                        "PAMPasswordPrompt": "PIN:", "LogFile": "/x/log", "ClientOriginalIP": "127.0.0.1"})"),
              nullptr);
    EXPECT_EQ(trace_level, 1);
    EXPECT_EQ(nDelayPamInfo, 3);
    EXPECT_EQ(bRegex, 0);
    EXPECT_EQ(PAMPasswordPrompt, "PIN:");
    EXPECT_EQ(szAuthLogFile, "/x/log");
    EXPECT_EQ(ClientIPString, "127.0.0.1");

    ASSERT_NE(apply("{" + m + R"(, "TraceLevel": "2", "SecondsToDelayPamInfo": "none"})"), nullptr);
    EXPECT_EQ(trace_level, 2);
    EXPECT_EQ(nDelayPamInfo, 0);
}

TEST_F(Configuration, UserNameIsCutTo255) {
    const std::string name(300, 'n');
    ASSERT_NE(apply(R"({"AuthenticationMethod": "Native", "UserName": ")" + name + R"(", "Password": "pw"})"),
              nullptr);
    EXPECT_EQ(std::string(user), name.substr(0, 255));
    EXPECT_EQ(std::string(XstartUserName), name.substr(0, 255));
    EXPECT_STREQ(pass, "pw");
}

TEST_F(Configuration, MissingMethodSendsTheFailureReplyAndReadsNoFurther) {
    copyField(user, "before");
    EXPECT_EQ(apply(R"({"UserName": "after"})"), nullptr);
    EXPECT_EQ(pm_socket, -1);  // the final reply went out
    EXPECT_STREQ(user, "before");
    char buf[64] = {};
    const ssize_t n = ::recv(fds_[1], buf, sizeof buf, 0);
    ASSERT_EQ(n, 12 + 4 + 33);
    EXPECT_STREQ(buf + 16, "AuthenticationMethod not defined");
}
