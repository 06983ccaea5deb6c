#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base64.h"
#include "debug_print.h"
#include "file_util.h"
#include "login_name.h"

using namespace node;
namespace fs = std::filesystem;

TEST(Base64, EncodesWithPaddingAndReservesEnough) {
    const struct {
        std::string in, out;
    } cases[] = {{"", ""},        {"a", "YQ=="},        {"ab", "YWI="},
                 {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string("\xff\x00\xfe", 3), "/wD+"}};
    for (const auto &c : cases) {
        const std::size_t need = base64EncodeLengthNeeded(c.in.size());
        EXPECT_EQ(need, 4 * c.in.size() / 3 + 5);
        std::string buf(need, '#');
        const std::size_t n =
            base64Encode(reinterpret_cast<const unsigned char *>(c.in.data()), c.in.size(), buf.data());
        EXPECT_EQ(buf.substr(0, n), c.out) << c.in;
        EXPECT_EQ(buf[n], '\0');
        EXPECT_LT(n, need);
    }
}

TEST(ExtractWinLogin, SplitsBackslashThenAtSign) {
    const struct {
        const char *login, *user;
        const char *domain;  // null: none
    } cases[] = {{"DOM\\alice", "alice", "DOM"},
                 {"alice@dom.example", "alice", "dom.example"},
                 {"alice", "alice", nullptr},
                 {"A\\b@c", "b@c", "A"},
                 {"\\alice", "alice", ""}};
    for (const auto &c : cases) {
        std::string user = "stale";
        std::optional<std::string> domain = "stale";
        extractWinLogin(c.login, &user, &domain);
        EXPECT_EQ(user, c.user) << c.login;
        if (c.domain) {
            EXPECT_EQ(domain, std::optional<std::string>(c.domain)) << c.login;
        } else {
            EXPECT_FALSE(domain.has_value()) << c.login;
        }
    }
}

class CopyFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvo-copy-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char *name) const { return (dir_ / name).string(); }
    static void write(const std::string &p, const std::string &data) {
        std::ofstream(p, std::ios::binary) << data;
    }
    static std::string read(const std::string &p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    fs::path dir_;
};

TEST_F(CopyFile, CopiesWholeContentWithOwnerOnlyBits) {
    std::string data(5000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    write(path("src"), data);
    ::chmod(path("src").c_str(), 0654);
    EXPECT_EQ(copyFileByName(path("src").c_str(), path("dst").c_str()), 1);
    EXPECT_EQ(read(path("dst")), data);
    struct stat st {};
    ASSERT_EQ(::stat(path("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(deleteFile(path("dst").c_str()), 1);
    EXPECT_EQ(deleteFile(path("dst").c_str()), 0);
}

TEST_F(CopyFile, NeverWritesThroughAnExistingFileOrLink) {
    write(path("src"), "secret");
    write(path("victim"), "untouched");
    write(path("existing"), "old");
    ASSERT_EQ(::symlink(path("victim").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(copyFileByName(path("src").c_str(), path("existing").c_str()), 0);
    EXPECT_EQ(copyFileByName(path("src").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(read(path("existing")), "old");
    EXPECT_EQ(read(path("victim")), "untouched");
    EXPECT_TRUE(fs::is_symlink(path("link")));
    EXPECT_EQ(copyFileByName(path("missing").c_str(), path("new").c_str()), 0);
    EXPECT_FALSE(fs::exists(path("new")));
    EXPECT_EQ(copyFileByName(nullptr, path("new").c_str()), 0);
}

TEST_F(CopyFile, ReadErrorLeavesNoPartialCopy) {
    fs::create_directory(path("adir"));  // opens, but every read fails
    EXPECT_EQ(copyFileByName(path("adir").c_str(), path("dst").c_str()), 0);
    EXPECT_FALSE(fs::exists(path("dst")));
}

TEST_F(CopyFile, WriteErrorLeavesNoPartialCopy) {
    write(path("src"), std::string(10000, 'k'));
    // A file size limit makes the writes past 4096 bytes fail, as on a full file system.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto *old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int r = copyFileByName(path("src").c_str(), path("dst").c_str());
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(fs::exists(path("dst")));
}

TEST(DebugPrint, OnlyMaskedCategoriesAndContinuationIndent) {
    ::testing::internal::CaptureStderr();
    debugPrintL(8, "hidden %d\n", 1);
    debugPrintL(1, "shown %s\n", "a");
    debugPrintL(1, "[[more\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "(0) shown a\n        more\n");
}
