// The password prompt description from the request (a regular expression or a literal ending)
// matched against a PAM message. Input: one flag byte, the description, a zero byte, the message.
#include <cstdint>
#include <cstring>
#include <string>

#include "pam_conversation.h"
#include "state.h"

namespace {

// glibc's regcomp copies the operand of every repetition, so stacked repetitions ("a+++...",
// "(a{99}){99}") cost exponential time and memory inside the C library. Such descriptions are
// left out here so that the run looks at everything else; that cost is the C library's.
bool costly_in_regcomp(const std::string &pattern) {
    int repetitions = 0;
    int digits = 0;
    bool long_number = false;
    for (const char c : pattern) {
        if (c == '*' || c == '+' || c == '?' || c == '{') ++repetitions;
        digits = c >= '0' && c <= '9' ? digits + 1 : 0;
        long_number = long_number || digits > 2;
    }
    return repetitions > 2 || (long_number && pattern.find('{') != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::size_t cut = rest.find('\0');
    const std::string prompt = rest.substr(0, cut);
    const std::string message = cut == std::string::npos ? std::string() : rest.substr(cut + 1);

    if ((data[0] & 1) != 0 && costly_in_regcomp(prompt)) return 0;

    qvoauth::trace_level = 1;  // no trace prompts: there is no Proxy Manager here
    qvoauth::bRegex = data[0] & 1;
    // As the configuration sets it: an empty description stands for the default.
    qvoauth::PAMPasswordPrompt = prompt.empty() ? "Password:" : prompt;
    qvoauth::isPasswordPrompt(message.c_str());
    return 0;
}
