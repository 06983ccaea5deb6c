// Texts that name this build: the banner, the notice line and the revision line.
#pragma once

#include <string>
#include <string_view>

namespace qvo {

// The build may write blanks as "_" in its texts.
std::string underscoresToBlanks(std::string_view s);

// "Vastel Drovik Web Adaptor Version <version> (<build date>)"
std::string bannerText();
// The line that follows the banner on standard output and in every log file.
const char *noticeText();
// Build number, build date and source revision.
std::string revisionText();

}  // namespace qvo
