// base64 encoding into a buffer of exactly the announced size: the text has the expected length,
// is terminated, and decodes back to the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base64.h"

namespace {

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string decode(const char *text, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
        int v[4];
        for (int k = 0; k < 4; ++k) v[k] = text[i + k] == '=' ? 0 : value_of(text[i + k]);
        for (int k = 0; k < 4; ++k)
            if (v[k] < 0) std::abort();
        const unsigned bits =
            (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out += static_cast<char>(bits >> 16);
        if (text[i + 2] != '=') out += static_cast<char>(bits >> 8);
        if (text[i + 3] != '=') out += static_cast<char>(bits);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::size_t room = node::base64EncodeLengthNeeded(size);
    // Exactly the announced size, so that AddressSanitizer sees any write past it.
    const std::unique_ptr<char[]> out(new char[room]);
    const std::size_t n = node::base64Encode(data, size, out.get());
    if (n != 4 * ((size + 2) / 3) || n >= room || out[n] != '\0' || std::strlen(out.get()) != n) std::abort();
    const std::string back = decode(out.get(), n);
    if (back.size() != size || (size != 0 && std::memcmp(back.data(), data, size) != 0)) std::abort();
    return 0;
}
