#include "login_name.h"

#include <string_view>

namespace node {

void extractWinLogin(const char *login, std::string *user, std::optional<std::string> *domain) {
    if (login == nullptr || user == nullptr || domain == nullptr) return;
    const std::string_view name(login);
    if (const auto bs = name.find('\\'); bs != std::string_view::npos) {
        *domain = std::string(name.substr(0, bs));
        *user = std::string(name.substr(bs + 1));
    } else if (const auto at = name.find('@'); at != std::string_view::npos) {
        *user = std::string(name.substr(0, at));
        *domain = std::string(name.substr(at + 1));
    } else {
        *user = std::string(name);
        domain->reset();
    }
}

}  // namespace node
