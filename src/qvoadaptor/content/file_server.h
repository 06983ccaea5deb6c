// The file handler over one directory (with the precompressed ".br" variants) and the
// download area.
#pragma once

#include <string>
#include <string_view>

#include "content/content_options.h"
#include "server/exchange.h"

namespace qvo {

// Serves the files under directory (with their ".br" variants), confined and cached as the
// options say.
Handler qvoFileServer(const ContentOptions &options, std::string directory);
// The "/download/" handler: "/download" removed from the path, then the secured file server
// over the options' download directory.
Handler downloadHandler(const ContentOptions &options);

}  // namespace qvo
