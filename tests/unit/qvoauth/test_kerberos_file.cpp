#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "identity.h"
#include "state.h"

using namespace qvoauth;

TEST(ReadKerberosFile, BlobCountsTheZeroByteAndTheFileIsDeleted) {
    const struct {
        const char *content;
        std::size_t size;
        const char *blob;  // null: none
    } cases[] = {{"abc", 3, "YWJj"}, {"\0\1", 2, "AAE="}, {"", 0, nullptr}};
    for (const auto &c : cases) {
        const std::string path = "/tmp/qvo-krb-test-" + std::to_string(::getpid());
        std::ofstream(path, std::ios::binary).write(c.content, static_cast<std::streamsize>(c.size));
        ReadKerberosFile(path.c_str());
        EXPECT_FALSE(std::filesystem::exists(path));
        if (c.blob) {
            ASSERT_NE(Kerberos_Delegation_Ticket_Buffer, nullptr);
            EXPECT_STREQ(Kerberos_Delegation_Ticket_Buffer, c.blob);
            EXPECT_EQ(Kerberos_Delegation_Ticket_Buffer_Len, std::strlen(c.blob) + 1);
        } else {
            EXPECT_EQ(Kerberos_Delegation_Ticket_Buffer, nullptr);
            EXPECT_EQ(Kerberos_Delegation_Ticket_Buffer_Len, 0u);
        }
        freeKerberosBlob();
    }
    ReadKerberosFile("/tmp/qvo-krb-test-missing");
    EXPECT_EQ(Kerberos_Delegation_Ticket_Buffer, nullptr);
}
