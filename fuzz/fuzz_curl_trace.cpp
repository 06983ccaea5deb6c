// The verbose trace of Server traffic: header text with its credentials starred out, and the
// hex dump of whatever bytes came in.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "session.h"

namespace {
std::FILE *sink = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sink = std::fopen("/dev/null", "w");
    if (!sink) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string masked = maskAuthorization(reinterpret_cast<const char *>(data), size);
    // Starring out keeps the text's length and its line ends.
    if (masked.size() != size) std::abort();
    for (std::size_t i = 0; i < size; ++i)
        if ((data[i] == '\n' || data[i] == '\r') && masked[i] != static_cast<char>(data[i])) std::abort();
    traceDump(sink, "<= Recv data", data, size);
    traceDump(sink, "=> Send header", reinterpret_cast<const unsigned char *>(masked.data()), masked.size());
    return 0;
}
