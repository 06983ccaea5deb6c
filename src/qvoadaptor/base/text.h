// Small text helpers shared by the header parsers and the option lists.
#pragma once

#include <string_view>

namespace qvo {

// s without the blanks (by default spaces and tabs) at either end.
inline std::string_view trim(std::string_view s, std::string_view blanks = " \t") {
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Calls f with each comma-separated piece of list, trimmed, empty pieces included; stops at
// the first piece for which f returns true and says whether one did.
template <class F>
bool anyListItem(std::string_view list, F &&f) {
    for (;;) {
        const auto comma = list.find(',');
        if (f(trim(list.substr(0, comma)))) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace qvo
