// The file handler over one directory (with the precompressed ".br" variants), the
// download area, and the extension table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/exchange.h"

namespace qvo {

// Serves the files under directory (with their ".br" variants).
Handler qvoFileServer(std::string directory);
// The "/download/" handler: "/download" removed from the path, then the secured file server
// over directory.
Handler downloadHandler(std::string directory);
// The Content-Type for an extension written with its dot, matched case-sensitively.
std::optional<std::string_view> qvoMimeType(std::string_view ext);

}  // namespace qvo
