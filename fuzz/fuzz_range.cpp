// The Range header against a file size: every range it yields lies inside the file and is
// not empty, and a header is either refused, out of the file, or yields ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "content/serve_content.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The first byte picks the size: small ones, where the edges are, or 64 bits from the input.
    if (size < 1) return 0;
    std::uint64_t fileSize = data[0];
    ++data, --size;
    if (fileSize >= 0xF0 && size >= 8) {
        std::memcpy(&fileSize, data, 8);
        data += 8, size -= 8;
    }
    const std::string_view header(reinterpret_cast<const char *>(data), size);
    const qvo::RangeSpec parsed = qvo::parseRange(header, fileSize);
    if (parsed.status != qvo::RangeSpec::Ok && !parsed.ranges.empty()) std::abort();
    if (parsed.status == qvo::RangeSpec::NoOverlap && !header.starts_with("bytes=")) std::abort();
    for (const auto &r : parsed.ranges)
        if (r.length == 0 || r.start >= fileSize || r.length > fileSize - r.start) std::abort();
    return 0;
}
