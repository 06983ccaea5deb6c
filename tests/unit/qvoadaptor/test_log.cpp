/*
 * Exercises the logger end to end: each test points settings.logdir at a fresh directory, opens a
 * log with a banner, writes through logln, logf, logAlways, logPanic or logTrace, and reads the
 * file back. Lines are compared without their date prefix, and body() skips the three header lines
 * that logOpen writes (banner, notice text, revision text). Rotation is tested by pointing logdir
 * somewhere else before calling logRotate. The log level and the open log are process-wide, so
 * TearDown stops the log and restores the info level before the next test runs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "log.h"
#include "settings.h"

namespace {

namespace fs = std::filesystem;

// The prefix "YYYY/MM/DD hh:mm:ss " is 10 + 1 + 8 + 1 = 20 characters, which is the count that
// linesOf cuts off.
const std::regex kDated(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Each test logs into a file of its own in a fresh directory; the lines are read back
// without their date prefix, which is checked on the way.
class LogTest : public ::testing::Test {
protected:
    // The directory name carries the pid and the test name, so concurrent runs and tests do not
    // share files; logdir must be set before logOpen, which creates the file there.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qvolog-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        qvo::settings.logdir = dir_.string();
        std::string err;
        file_ = qvo::logOpen("test banner", err);
        ASSERT_TRUE(file_) << err;
        qvo::setLogLevel(qvo::LtInfo);
    }
    // The log is stopped before the directory is removed, and the level is reset because
    // LevelsAndUnconditionalLines changes it.
    void TearDown() override {
        qvo::logStop();
        file_ = qvo::LogFile();
        qvo::setLogLevel(qvo::LtInfo);
        fs::remove_all(dir_);
    }

    static std::vector<std::string> linesOf(const fs::path &p) {
        std::ifstream in(p);
        std::vector<std::string> out;
        // A line's own newlines continue it without a date.
        for (std::string line; std::getline(in, line);)
            out.push_back(std::regex_search(line, kDated) ? line.substr(20) : line);
        return out;
    }
    // The log files in d, in no particular order; subdirectories (a test's other log
    // directory) are left out.
    std::vector<fs::path> files(const fs::path &d) const {
        std::vector<fs::path> out;
        for (const fs::directory_entry &e : fs::directory_iterator(d))
            if (e.is_regular_file()) out.push_back(e.path());
        return out;
    }
    // The lines of p after its three header lines.
    static std::vector<std::string> afterHeader(const fs::path &p) {
        auto all = linesOf(p);
        // A short file records a failure but returns an empty list, so the caller's own comparison
        // fails too rather than reading past the end.
        if (all.size() < 3) {
            ADD_FAILURE() << p << " lacks its header";
            return {};
        }
        return {all.begin() + 3, all.end()};
    }
    // at(0) throws if dir_ holds no log file; files() skips subdirectories such as "next", so the
    // original file stays the one read.
    std::vector<std::string> body() { return afterHeader(files(dir_).at(0)); }

    fs::path dir_;
    qvo::LogFile file_;
};

// The new file must hold exactly three lines, each dated, and its name must follow the
// qvoadaptor-date--time.log pattern.
TEST_F(LogTest, FileNameModeAndHeader) {
    auto fs = files(dir_);
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_TRUE(std::regex_match(fs[0].filename().string(),
                                 std::regex(R"(qvoadaptor-\d{4}-\d{2}-\d{2}--\d{2}\.\d{2}\.\d{2}\.log)")));
    std::ifstream in(fs[0]);
    std::vector<std::string> raw;
    for (std::string line; std::getline(in, line);) raw.push_back(line);
    ASSERT_EQ(raw.size(), 3u);
    for (const std::string &line : raw) EXPECT_TRUE(std::regex_search(line, kDated)) << line;
    EXPECT_EQ(linesOf(fs[0]),
              (std::vector<std::string>{"test banner", qvo::noticeText(), qvo::revisionText()}));
}

TEST_F(LogTest, ItemsAreJoinedBySingleBlanks) {
    qvo::logln(qvo::LtInfo, "[7]", "count", 42, -3, 7u, std::string("text"));
    // The first item already ends in a space and the joiner adds another, so the expected text has
    // two blanks: "cannot rotate log file:  err".
    qvo::logln(qvo::LtInfo, "cannot rotate log file: ", "err");
    // An error_code is written as its message and an exception as its what() text.
    qvo::logln(qvo::LtInfo, "[x]", boost::system::error_code(ENOENT, boost::system::system_category()));
    qvo::logln(qvo::LtInfo, "[x]", std::runtime_error("what"));
    // A trailing newline in the format adds no empty line, and a format without one still ends its
    // line; %X prints 0xffff as FFFF.
    qvo::logf(qvo::LtInfo, "%s msglen %d oob %d\n", "[listen]", 6, 0);
    qvo::logf(qvo::LtInfo, "%s unexpected flags level %X type %X", "[listen]", 0xffff, 1);
    qvo::logln(qvo::LtInfo, "two\nlines");
    EXPECT_EQ(body(), (std::vector<std::string>{
                          "[7] count 42 -3 7 text",
                          "cannot rotate log file:  err",
                          "[x] No such file or directory",
                          "[x] what",
                          "[listen] msglen 6 oob 0",
                          "[listen] unexpected flags level FFFF type 1",
                          "two",
                          "lines",
                      }));
}

// The expected line "traced [3] entry" shows that logTrace puts the name of the enclosing function
// before its items.
void traced() { logTrace("[3]", "entry"); }

// At error level, warn and info lines are dropped while logAlways and logPanic still print; the
// first traced() runs at debug level and prints nothing, the second runs at trace level and
// prints. The panic's trace takes a varying number of lines, so the debug lines are found by
// search.
TEST_F(LogTest, LevelsAndUnconditionalLines) {
    qvo::setLogLevel(qvo::LtError);
    qvo::logln(qvo::LtWarn, "warn hidden");
    qvo::logf(qvo::LtInfo, "info hidden");
    qvo::logln(qvo::LtError, "error shown");
    qvo::logAlways("Exiting");
    qvo::logPanic("[mux]", std::make_exception_ptr(std::runtime_error("bad index")));
    qvo::setLogLevel(qvo::LtDebug);
    qvo::logln(qvo::LtDebug, "debug shown");
    traced();
    qvo::setLogLevel(qvo::LtTrace);
    traced();
    auto lines = body();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "error shown");
    EXPECT_EQ(lines[1], "Exiting");
    // The fault line: tag, description, then the trace on the lines after it.
    EXPECT_EQ(lines[2], "[mux] bad index ");
    auto debug = std::find(lines.begin(), lines.end(), "debug shown");
    ASSERT_NE(debug, lines.end());
    EXPECT_EQ(std::vector<std::string>(debug, lines.end()),
              (std::vector<std::string>{"debug shown", "traced [3] entry"}));
}

TEST_F(LogTest, PanicWithoutAnExceptionObject) {
    // A payload that is not a std::exception is logged as "unknown fault".
    qvo::logPanic("[heartbeat]", std::make_exception_ptr(17));
    EXPECT_EQ(body().at(0), "[heartbeat] unknown fault ");
}

TEST_F(LogTest, RotationSwitchesFilesOrKeepsTheOldOne) {
    const std::string banner = "test banner";
    // Rotating into a missing directory must fail, keep file_, log the open error into the old
    // file, and leave later lines going there too.
    qvo::settings.logdir = (dir_ / "missing").string();
    EXPECT_FALSE(qvo::logRotate(banner, file_));
    qvo::logln(qvo::LtInfo, "still here");
    auto old = body();
    ASSERT_EQ(old.size(), 2u);
    // The error text again joins two items that both supply a blank: "cannot rotate log file: "
    // and " open <dir>/qvoadaptor-…".
    EXPECT_TRUE(
        old[0].starts_with("cannot rotate log file:  open " + (dir_ / "missing").string() + "/qvoadaptor-"))
        << old[0];
    EXPECT_TRUE(old[0].ends_with(".log: No such file or directory")) << old[0];
    EXPECT_EQ(old[1], "still here");

    fs::create_directory(dir_ / "next");
    qvo::settings.logdir = (dir_ / "next").string();
    // A different descriptor after rotation shows that a new file was opened.
    const int oldFd = file_.fd();
    ASSERT_TRUE(qvo::logRotate(banner, file_));
    EXPECT_NE(file_.fd(), oldFd);
    qvo::logln(qvo::LtInfo, "in the new file");
    // The new file holds its header and then "log rotated"; the old file keeps exactly its two
    // earlier lines.
    EXPECT_EQ(afterHeader(files(dir_ / "next").at(0)),
              (std::vector<std::string>{"log rotated", "in the new file"}));
    EXPECT_EQ(body().size(), 2u);
}

}  // namespace
