// The file handler over one directory (with the precompressed ".br" variants) and the
// download area.
#pragma once

#include <string>
#include <string_view>

#include "server/exchange.h"

namespace qvo {

// Serves the files under directory (with their ".br" variants).
Handler qvoFileServer(std::string directory);
// The "/download/" handler: "/download" removed from the path, then the secured file server
// over directory.
Handler downloadHandler(std::string directory);

}  // namespace qvo
