// checkport: is the text a valid TCP port, and can a listener be bound to it
// on all IPv4 addresses right now?
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "host_checks.h"
#include "log.h"
#include "posix_util.h"

namespace {

int invalidPort(const char *text) {
    std::fprintf(stderr, "Invalid TCP listen port number '%s' specified\n", text);
    return 1;
}

int portInUse(const char *text) {
    std::fprintf(stderr, "TCP port: '%s' is alrady in use.\n", text);
    return 5;
}

}  // namespace

int check_port(const char *tcp_port_str) {
    if (tcp_port_str[0] != '\0') {
        char *end = nullptr;
        errno = 0;
        const long v = std::strtol(tcp_port_str, &end, 10);
        if (end != tcp_port_str && errno != ERANGE && v >= 1 && v <= 65535) return 0;
    }
    return invalidPort(tcp_port_str);
}

int check_port_in_use(const char *tcp_port_str) {
    if (tcp_port_str[0] == '\0') return invalidPort(tcp_port_str);
    const long v = std::strtol(tcp_port_str, nullptr, 10);

    node::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return portInUse(tcp_port_str);

    // No address reuse: a port in TIME_WAIT or held by a listener must count as taken.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(static_cast<unsigned long>(v) & 0xFFFFu));
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) return 0;
    fd.reset();
    return portInUse(tcp_port_str);
}

int cmdCheckport(int argc, char **argv) {
    if (argc < 1) {
        lm_log("[F]ERROR: checkport missing arguments.");
        return 1;
    }
    const int rc = check_port(argv[0]);
    if (rc != 0) return rc;
    return check_port_in_use(argv[0]);
}
