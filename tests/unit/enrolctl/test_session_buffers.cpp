// The response buffer's growth, the request body source, the trace dump and the
// HTTP status texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "session.h"

namespace {

class ResponseBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        globStuff.wb.buf.reset(static_cast<char *>(std::calloc(8192, 1)));
        globStuff.wb.bufsize = 8192;
        globStuff.wb.bufcurlen = 0;
        globStuff.wb.bWriteStream = 0;
        globStuff.bReadBusy = 0;
    }
    void TearDown() override {
        globStuff.wb.buf.reset();
        globStuff.wb.bufsize = globStuff.wb.bufcurlen = 0;
    }
};

TEST_F(ResponseBuffer, OneFullChunkGrowsTo24576AndStaysTerminated) {
    std::string chunk(8192, 'a');
    EXPECT_EQ(write_tobuffer_callback(chunk.data(), 1, chunk.size(), &globStuff), 8192u);
    EXPECT_EQ(globStuff.wb.bufsize, 24576u);
    EXPECT_EQ(globStuff.wb.bufcurlen, 8192u);
    EXPECT_EQ(globStuff.wb.buf[8192], '\0');
    EXPECT_EQ(std::string(globStuff.wb.buf.get()), chunk);
}

TEST_F(ResponseBuffer, GrowsOnlyWhenTheFreeRoomIsNotLargerThanTheChunk) {
    std::string first(8190, 'x');
    write_tobuffer_callback(first.data(), 1, first.size(), &globStuff);
    EXPECT_EQ(globStuff.wb.bufsize, 8192u);  // 2 bytes free > 1-byte chunk
    char one = 'y';
    write_tobuffer_callback(&one, 1, 1, &globStuff);
    EXPECT_EQ(globStuff.wb.bufsize, 8192u);
    write_tobuffer_callback(&one, 1, 1, &globStuff);  // 1 byte free, not larger than 1
    // at least double, in whole 4096-byte steps
    EXPECT_EQ(globStuff.wb.bufsize, 16384u);
    EXPECT_EQ(globStuff.wb.bufcurlen, 8192u);
    EXPECT_EQ(globStuff.wb.buf[8192], '\0');
    EXPECT_EQ(std::string(globStuff.wb.buf.get(), 8192), first + "yy");
}

// A large reply arriving in libcurl-sized chunks is copied only a few times, and the body
// comes out whole.
TEST_F(ResponseBuffer, LargeReplyGrowsByDoublingAndStaysWhole) {
    std::string chunk(16384, '\0');
    size_t growths = 0, last_size = globStuff.wb.bufsize;
    constexpr size_t kTotal = 50u * 1024 * 1024;
    for (size_t off = 0; off < kTotal; off += chunk.size()) {
        std::memset(chunk.data(), 'a' + static_cast<int>(off / chunk.size() % 26), chunk.size());
        ASSERT_EQ(write_tobuffer_callback(chunk.data(), 1, chunk.size(), &globStuff), chunk.size());
        if (globStuff.wb.bufsize != last_size) ++growths;
        last_size = globStuff.wb.bufsize;
    }
    EXPECT_LE(growths, 14u);
    ASSERT_EQ(globStuff.wb.bufcurlen, kTotal);
    EXPECT_EQ(globStuff.wb.bufsize % 4096, 0u);
    EXPECT_EQ(globStuff.wb.buf[kTotal], '\0');
    EXPECT_EQ(globStuff.wb.buf[kTotal - 1], 'a' + static_cast<int>((kTotal / chunk.size() - 1) % 26));
    EXPECT_EQ(globStuff.wb.buf[16384], 'b');
}

TEST_F(ResponseBuffer, ReplyPastTheBoundIsRefused) {
    std::string chunk(1024 * 1024, 'r');
    ::testing::internal::CaptureStderr();
    size_t taken = 0;
    for (int i = 0; i < 80; ++i) {
        if (write_tobuffer_callback(chunk.data(), 1, chunk.size(), &globStuff) != chunk.size()) break;
        taken += chunk.size();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(taken, kMaxReplySize);
    EXPECT_EQ(globStuff.wb.bufcurlen, kMaxReplySize);
    EXPECT_GT(globStuff.wb.bufsize, kMaxReplySize);
    EXPECT_EQ(globStuff.wb.buf[kMaxReplySize], '\0');
    EXPECT_NE(err.find("ERROR: The QVO Server's reply is larger than 67108864 bytes; it is refused."),
              std::string::npos)
        << err;
    char one = 'x';
    EXPECT_EQ(write_tobuffer_callback(&one, 1, 1, &globStuff), 0u);  // not even one byte more
}

TEST_F(ResponseBuffer, NullUserDataTakesNothing) {
    char c = 'z';
    EXPECT_EQ(write_tobuffer_callback(&c, 1, 1, nullptr), 0u);
    EXPECT_EQ(globStuff.wb.bufcurlen, 0u);
}

// A message kept in place of a reply replaces the body whole: a long one grows the buffer in
// whole steps, and a shorter one after it leaves nothing of the longer behind.
TEST_F(ResponseBuffer, MessageReplacesTheBodyAndGrowsTheBufferWhenLonger) {
    std::string body(8000, 'b');
    write_tobuffer_callback(body.data(), 1, body.size(), &globStuff);
    const std::string longer(10000, 'm');
    setResponseBuffer(longer);
    EXPECT_EQ(globStuff.wb.bufsize, 12288u);
    EXPECT_EQ(responseText(), longer);
    EXPECT_EQ(globStuff.wb.buf[longer.size()], '\0');

    setResponseBufferF("Error %d: %s", 7, "short");
    EXPECT_EQ(globStuff.wb.bufsize, 12288u);
    EXPECT_EQ(responseText(), "Error 7: short");
    EXPECT_EQ(std::string(globStuff.wb.buf.get()), "Error 7: short");
    EXPECT_EQ(globStuff.wb.buf[longer.size() - 1], '\0');
}

TEST(RequestBody, GivenInPiecesUntilExhausted) {
    static const char body[] = "{\"a\":1234567}";
    globStuff.rb = ReadBuffer{0, 0, body, 0, sizeof body - 1};
    char out[32] = {};
    std::string got;
    size_t n;
    while ((n = read_frombuffer_callback(out, 1, 5, &globStuff)) > 0) got.append(out, n);
    EXPECT_EQ(got, body);
    EXPECT_EQ(read_frombuffer_callback(out, 1, 5, nullptr), 0u);
    globStuff.rb = ReadBuffer{};
}

TEST(Trace, KeyHeaderIsStarredInCellsAndTextColumn) {
    std::string data = "Authorization: QVO k3y\r\n";
    ::testing::internal::CaptureStderr();
    my_trace(nullptr, CURLINFO_HEADER_OUT, data.data(), data.size(), nullptr);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "=> Send header, 0000000024 bytes (0x00000018)\n"
              "0000: 41 75 74 68 6f 72 69 7a 61 74 69 6f 6e 3a 2a 2a Authorization:**\n"
              "0010: 2a 2a 2a 2a 2a 2a 0d 0a                         ******..\n");
    EXPECT_EQ(out.find("k3y"), std::string::npos);
    EXPECT_EQ(out.find("6b 33 79"), std::string::npos);
}

TEST(Trace, MasksBasicCredentialsAmongOtherHeadersAnyCase) {
    const std::string hdr =
        "GET /x HTTP/1.1\r\nHost: h\r\nauthorization: Basic YWRtaW46cHc=\r\nAccept: */*\r\n\r\n";
    const std::string masked = maskAuthorization(hdr.data(), hdr.size());
    EXPECT_EQ(masked, "GET /x HTTP/1.1\r\nHost: h\r\nauthorization:" + std::string(19, '*') +
                          "\r\nAccept: */*\r\n\r\n");
}

TEST(Trace, OtherBlocksDumpedAsIsAndInfoTextPlain) {
    std::string data = "ab\x01\x7f\x80";
    ::testing::internal::CaptureStderr();
    my_trace(nullptr, CURLINFO_DATA_IN, data.data(), data.size(), nullptr);
    std::string info = "Connected\n";
    my_trace(nullptr, CURLINFO_TEXT, info.data(), info.size(), nullptr);
    my_trace(nullptr, CURLINFO_END, info.data(), info.size(), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "<= Recv data, 0000000005 bytes (0x00000005)\n"
              "0000: 61 62 01 7f 80                                  ab.\x7f.\n"
              "== Info: Connected\n");
}

TEST(HttpStatusText, TableEntriesAndGaps) {
    EXPECT_STREQ(HTTPResponseCodeErrorToString(404),
                 "404 Not found.\nThe server has not found anything matching the URI given.");
    EXPECT_EQ(std::strncmp(HTTPResponseCodeErrorToString(504), "504 504 Gateway Timeout.\n", 25), 0);
    EXPECT_EQ(std::strncmp(HTTPResponseCodeErrorToString(505), "505  HTTP Version", 17), 0);
    for (long code : {200L, 409L, 418L, 506L, -1L})
        EXPECT_STREQ(HTTPResponseCodeErrorToString(code), "") << code;
}

}  // namespace

namespace {

// libcurl refuses option texts longer than 8,000,000 bytes; credentials it refuses must stop
// the request instead of letting it go out without them.
TEST(CheckedOptions, RefusedCredentialEndsTheProgram) {
    EXPECT_EXIT(
        {
            globStuff.curl.reset(curl_easy_init());
            AuthenticationType auth{};
            setAuthTypeBasic(&auth, std::string(8000001, 'u').c_str(), "pw");
            PrepareCurlForUrlAction(HTTPTYPE_GET, "http://127.0.0.1:1/", &auth);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "FATAL: libcurl refused the option CURLOPT_USERPWD: .* \\(43\\)\\.");
}

}  // namespace
