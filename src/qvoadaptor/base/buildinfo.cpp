#include "buildinfo.h"

#include <algorithm>

#include "version.h"

namespace qvo {

std::string underscoresToBlanks(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

std::string bannerText() {
    return "Vastel Drovik Web Adaptor Version " + std::string(node::version_text()) + " (" +
           underscoresToBlanks(node::kVersion.build_date) + ")";
}

const char *noticeText() {
    return "HTTPS and WebSocket server of the connection node, run by the Proxy Manager";
}

std::string revisionText() {
    return "build " + std::to_string(node::kVersion.build_number) + " of " +
           underscoresToBlanks(node::kVersion.build_date) + " revision " +
           underscoresToBlanks(node::kVersion.revision);
}

}  // namespace qvo
