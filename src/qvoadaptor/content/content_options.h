// What the content layer is told at start-up. Its handlers take these options when they are
// made and read nothing else: the layer never looks at the command line or the environment.
#pragma once

#include <memory>
#include <string>

namespace qvo {

class FileCache;

struct ContentOptions {
    // Stand-alone, the served directory; under the PM, the directory of the proxy packages
    // whose web clients are served by version ("qvoproxy-<ver>").
    std::string root;
    // The download area, served under "/download/".
    std::string downloadDir;
    // The Strict-Transport-Security value ("max-age=<seconds>"); empty: the header is left out.
    std::string hstsHeader;
    // Refuse served files whose path, links resolved, leaves the served directory.
    bool confineRoot = false;
    // The one cache of small served files that every handler made from these options shares,
    // made by the caller with the size it chose (as a database's options carry its block
    // cache); null serves every file from disk.
    std::shared_ptr<FileCache> cache;
};

}  // namespace qvo
