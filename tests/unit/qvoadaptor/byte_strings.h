// Byte strings for the tests of the stream parsers: the type, and parts joined into one.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace bytetest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace bytetest
