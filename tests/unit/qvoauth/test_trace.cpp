#include <gtest/gtest.h>

#include "audit.h"
#include "trace.h"

using namespace qvoauth;

TEST(LogEntry, TwelveHourStampAfterTheText) {
    const struct {
        int hour, min, sec, wday, mon, mday, year;
        const char *want;
    } cases[] = {
        {0, 5, 9, 3, 11, 16, 2026, "t 0:05:09 AM Wed, Dec 16, 2026\n\n"},
        {12, 30, 0, 0, 0, 4, 2026, "t 12:30:00 PM Sun, Jan 4, 2026\n\n"},
        {11, 59, 59, 6, 5, 1, 2024, "t 11:59:59 AM Sat, Jun 1, 2024\n\n"},
        {23, 0, 1, 1, 1, 29, 2027, "t 11:00:01 PM Mon, Feb 29, 2027\n\n"},
    };
    for (const auto &c : cases) {
        std::tm tm{};
        tm.tm_hour = c.hour;
        tm.tm_min = c.min;
        tm.tm_sec = c.sec;
        tm.tm_wday = c.wday;
        tm.tm_mon = c.mon;
        tm.tm_mday = c.mday;
        tm.tm_year = c.year - 1900;
        EXPECT_EQ(logEntry("t", tm), c.want);
    }
    std::tm tm{};
    EXPECT_EQ(logEntry("100% %s %n", tm), "100% %s %n 0:00:00 AM Sun, Jan 0, 1900\n\n");
}

TEST(AuditLine, ControlCharactersEscapedAndFieldsBounded) {
    EXPECT_EQ(auditLine(true, "PAM", "bob", "10.0.0.1"), "Accepted PAM login for bob from 10.0.0.1");
    EXPECT_EQ(auditLine(false, "Native", "a\r\nb\x1b[31m\x7f", ""),
              "Failed Native login for a\\x0d\\x0ab\\x1b[31m\\x7f from unknown");
    const std::string line = auditLine(false, "Native", "u", std::string(1000, '9'));
    EXPECT_EQ(line, "Failed Native login for u from " + std::string(128, '9') + "[...]");
}

TEST(AuditLine, EveryByteOutsidePrintableAsciiAndTheBackslashEscaped) {
    const struct {
        const char *user, *shown;
    } cases[] = {
        {"a\nb", "a\\x0ab"},
        {"a\\x0ab", "a\\x5cx0ab"},
        {"\xc2\x85\xc2\x9b\xe2\x80\xa8", "\\xc2\\x85\\xc2\\x9b\\xe2\\x80\\xa8"},
        {"\xff\x80~ ", "\\xff\\x80~ "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(auditLine(false, "PAM", c.user, "::1"),
                  std::string("Failed PAM login for ") + c.shown + " from ::1");
    EXPECT_EQ(auditLine(true, "PAM", std::string(200, 'u').c_str(), "::1"),
              "Accepted PAM login for " + std::string(128, 'u') + "[...] from ::1");
}
