// Prompt replies: the answer taken out of the data received.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dialogue.h"

using namespace qvoauth;

namespace {

constexpr char kCookie[] = "1A2B65F3C0DE04D2";

std::string field(const std::string &text) { return std::string(4, '\x7f') + text + '\0'; }

TEST(PromptReplyText, AnswerIsTakenWithinTheDataAndTerminated) {
    const struct {
        std::string data;
        bool taken;
        std::string answer;
    } cases[] = {
        {field(kCookie) + field("secret"), true, "secret"},
        {field(kCookie) + field(""), true, ""},
        // Texts without their terminator end with the data.
        {field(kCookie) + std::string(4, '\0') + "sec", true, "sec"},
        {std::string(4, '\0') + kCookie, true, ""},
        {field(kCookie) + "\x01\x02", true, ""},
        {field("1A2B65F3C0DE04D") + field("secret"), false, ""},
        {field(std::string(kCookie) + "0") + field("secret"), false, ""},
    };
    for (const auto &c : cases) {
        char buf[64];
        std::memset(buf, 'z', sizeof buf);
        std::memcpy(buf, c.data.data(), c.data.size());
        ASSERT_EQ(takePromptReplyText(buf, c.data.size(), sizeof buf, kCookie), c.taken) << c.answer;
        if (!c.taken) {
            EXPECT_EQ(std::memcmp(buf, c.data.data(), c.data.size()), 0);
            continue;
        }
        EXPECT_EQ(std::string(buf), c.answer);
        EXPECT_EQ(std::string(buf + c.answer.size(), sizeof buf - c.answer.size()),
                  std::string(sizeof buf - c.answer.size(), '\0'));
    }
}

}  // namespace
