// The Server's reply to the version request, arriving in pieces into the response buffer, read
// with its HTTP status; the version text taken is then compared as registration does.
// Input: a status byte, a piece-size byte, the reply body.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "session.h"
#include "version.h"
#include "version_discovery.h"

namespace {

constexpr long kStatuses[] = {200, 200, 200, 200, 204, 301, 400, 401, 403, 404, 500, 503};

void reset_session() {
    GlobalStuff &g = globStuff;
    // The buffer as each request starts it.
    g.wb.buf.reset(static_cast<char *>(std::calloc(8192, 1)));
    g.wb.bufsize = 8192;
    g.wb.bufcurlen = 0;
    g.wb.bWriteStream = 0;
    g.bReadBusy = 0;
    g.server = "https://server.example.com:443";
    g.server_versionstr.reset();
    g.server_version = ServerVer{};
    g.bServerSupportsV2 = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // compare_versions reports improper texts on standard output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const long status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
    const std::size_t piece = data[1] == 0 ? size : data[1];
    std::string body(reinterpret_cast<const char *>(data + 2), size - 2);

    reset_session();
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::size_t n = std::min(piece, body.size() - at);
        if (write_tobuffer_callback(body.data() + at, 1, n, &globStuff) != n) std::abort();
    }
    if (globStuff.wb.buf[globStuff.wb.bufcurlen] != '\0') std::abort();

    if (readVersionReply(status) == 0 && globStuff.server_versionstr &&
        !globStuff.server_versionstr->empty()) {
        compare_versions(node::version_text(), globStuff.server_versionstr->c_str());
        compare_versions(globStuff.server_versionstr->c_str(), "12.5.3");
    }
    return 0;
}
