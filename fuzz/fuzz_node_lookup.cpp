// The Server's node list searched for this node's registration, or listed.
// Input: a flags byte, the host name sought, a newline, the node list.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "lookup.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Matches and listings are reported on standard output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::size_t eol = rest.find('\n');
    if (eol == std::string::npos) return 0;
    // The caller lowers the name sought and, as a C text, it ends at a zero byte.
    std::string sought = rest.substr(0, eol).c_str();
    for (char &c : sought) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string list = rest.substr(eol + 1);

    const bool listMode = data[0] & 1;
    const std::optional<std::string> id =
        findRegistration(list.data(), list.size(), sought.c_str(), listMode, data[0] & 2, data[0] & 4);
    if (listMode && id) std::abort();  // a listing takes no registration
    return 0;
}
