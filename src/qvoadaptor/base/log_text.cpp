/*
 * Implements logSafe, which escapes and caps outside text for log lines.
 */
#include "log_text.h"

namespace qvo {

// A newline byte 0x0A becomes \x0a from the two nibble lookups, and a 300-byte text keeps 256
// bytes followed by "...(300 bytes)".
std::string logSafe(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::string_view kept = text.substr(0, kLogTextMax);
    std::string out;
    out.reserve(kept.size() + 16);
    for (char ch : kept) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += ch;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    if (kept.size() < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace qvo
