// Splitting of Windows-style login names (DOMAIN\user or user@domain).
#pragma once

#include <optional>
#include <string>

namespace node {

// With a backslash the user part follows the first one; else with an at-sign it precedes the
// first one; else the whole name is the user part and there is no domain part.
void extractWinLogin(const char *login, std::string *user, std::optional<std::string> *domain);

}  // namespace node
