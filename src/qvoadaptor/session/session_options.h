// What the session layer is told at start-up. It reads nothing else of the process's
// settings: start-up builds these from the command line (see qvoadaptor.cpp) and hands them
// over once, before serving begins; every session then reads them and nothing changes them.
#pragma once

#include <chrono>
#include <string>

namespace qvo {

struct SessionOptions {
    // Where each session dials its X11 proxy (under the PM, the Proxy Manager), "host:port".
    std::string connectHost;
    // The dial's bound (-conntimeout); zero: session::kDialFallback.
    std::chrono::steady_clock::duration dialLimit{};
    // Stand-alone: the adaptor answers the proxy-socket request itself, with no Proxy Manager.
    bool standalone = false;
    // The node certificate file: the Proxy Manager must present its first certificate.
    std::string cert;
};

// Set by start-up before the first session; later calls are for tests between sessions.
void setSessionOptions(SessionOptions options);
const SessionOptions &sessionOptions();

}  // namespace qvo
