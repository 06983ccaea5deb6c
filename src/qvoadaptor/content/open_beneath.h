// Opening a served file so that, when asked, no step of its path (links included) leaves
// the served directory.
#pragma once

#include <string>
#include <string_view>

#include "posix_util.h"

namespace qvo {

// Opens root + name (name begins with "/") with flags. confined: the resolution must stay
// beneath root, links included; one that would leave it fails with EXDEV. On failure the
// owner is empty and errno says why.
node::UniqueFd openServed(const std::string &root, std::string_view name, int flags, bool confined);

}  // namespace qvo
