// The authentication request as the Proxy Manager sends it (request id, length, JSON text): read
// from a socket, parsed and applied as the configuration of the run.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "request.h"
#include "state.h"

using namespace qvoauth;

namespace {

// A run writes its auth log to the file the request names; the fuzzer must write no files.
void drop_log_file(cJSON *root) {
    if (!cJSON_IsObject(root)) return;
    for (cJSON *m = root->child; m != nullptr;) {
        cJSON *next = m->next;
        if (m->string != nullptr && ::strcasecmp(m->string, "LogFile") == 0)
            cJSON_Delete(cJSON_DetachItemViaPointer(root, m));
        m = next;
    }
}

void reset_state() {
    trace_level = 1;
    szAuthLogFile.clear();
    user[0] = pass[0] = XstartUserName[0] = '\0';
    ClientIPString.clear();
    PAMPasswordPrompt.clear();
    bRegex = 1;
    nDelayPamInfo = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // What does not fit the socket's buffer is left out, as a peer that stops sending.
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    reset_state();
    pm_socket = fds[0];
    std::unique_ptr<char[]> request;
    if (readRequest(&request)) {
        CjsonPtr cfg = parseConfiguration(request.get());
        if (cfg) {
            drop_log_file(cfg.get());
            applyConfiguration(cfg.get());
        }
    }
    pm_socket = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
