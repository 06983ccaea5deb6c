// Login-name splitting: the parts always put the name back together.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "login_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string name(reinterpret_cast<const char *>(data), size);
    const std::string login = name.c_str();  // the name as the callers see it: up to a zero byte
    std::string user = "stale";
    std::optional<std::string> domain = "stale";
    node::extractWinLogin(name.c_str(), &user, &domain);

    if (login.find('\\') != std::string::npos) {
        if (!domain || *domain + "\\" + user != login || domain->find('\\') != std::string::npos)
            std::abort();
    } else if (login.find('@') != std::string::npos) {
        if (!domain || user + "@" + *domain != login || user.find('@') != std::string::npos) std::abort();
    } else if (domain || user != login) {
        std::abort();
    }
    return 0;
}
