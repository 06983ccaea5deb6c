// RFC 4648 base64 encoding (standard alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>

namespace node {

// Buffer size to reserve for encoding n bytes: always at least the encoded length plus one.
std::size_t base64EncodeLengthNeeded(std::size_t n);

// Writes the base64 text of in[0..n) to out followed by a zero byte; returns the text's length.
// out must hold base64EncodeLengthNeeded(n) bytes.
std::size_t base64Encode(const unsigned char *in, std::size_t n, char *out);

}  // namespace node
