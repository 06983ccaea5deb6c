// The built-in icon, generated at build time by assets/make_favicon.py: the ICO file and
// its Brotli form.
#pragma once

#include <cstddef>
#include <span>

namespace qvo {

extern const unsigned char faviconIcoData[];
extern const std::size_t faviconIcoSize;
extern const unsigned char faviconIcoBrData[];
extern const std::size_t faviconIcoBrSize;

inline std::span<const unsigned char> faviconIco() { return {faviconIcoData, faviconIcoSize}; }
inline std::span<const unsigned char> faviconIcoBr() { return {faviconIcoBrData, faviconIcoBrSize}; }

}  // namespace qvo
