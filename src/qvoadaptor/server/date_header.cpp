#include "server/date_header.h"

#include <ctime>
#include <string>

#include "content/serve_content.h"

namespace qvo {

std::string_view dateNow() {
    thread_local std::time_t formatted = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != formatted) {
        text = httpDate(now);
        formatted = now;
    }
    return text;
}

}  // namespace qvo
