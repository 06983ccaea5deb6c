// The adaptor's settings: filled from the command line and the environment during
// start-up, read freely afterwards, never written again.
#pragma once

#include <chrono>
#include <string>

namespace qvo {

struct Settings {
    // -listen: the port, and the address it is served on when one is given.
    unsigned listen = 0;
    std::string listenHost;  // an IP address; empty: all local addresses
    std::string cert = "$VAROR_HOME/runtime/keys/qvocert.pem";
    std::string key = "$VAROR_HOME/runtime/keys/qvopriv.pem";
    std::string root = "$VAROR_HOME/runtime/packages";
    std::string logdir = "$VAROR_HOME/runtime/logs";
    unsigned loglevel = 2;
    unsigned logdays = 0;
    unsigned connect = 5510;
    std::chrono::nanoseconds conntimeout = std::chrono::seconds(60);
    // How long after the exit sequence began the sessions still open are closed; 0: no bound.
    std::chrono::nanoseconds draintimeout{0};
    bool standalone = false;
    bool versionAndExit = false;
    unsigned hstsMaxAge = 31536000;
    // Addresses and CIDR ranges whose X-Real-IP / X-Forwarded-For headers are believed.
    std::string trustedproxies = "127.0.0.0/8,::1";
    // Connections on -listen from those addresses begin with a PROXY protocol header.
    bool proxyprotocol = false;
    // Refuse served files whose path, links resolved, leaves the served directory. Off by
    // default: the web client's packages may hold links that are meant to be followed.
    bool confineroot = false;
    // Bytes of small served files kept in memory; 0 turns the cache off. 16 MiB holds a web
    // client's files and keeps the idle process under 32 MiB.
    unsigned cachesize = 16 * 1024 * 1024;
    // host:port of the plain-HTTP metrics listener; empty: none.
    std::string metrics;

    // Derived at start-up.
    std::string banner;       // "Vastel Drovik Web Adaptor Version <version> (<build date>)"
    std::string hstsHeader;   // "max-age=<hstsMaxAge>"
    std::string connectHost;  // "localhost:<connect>"
    std::string varor_home;   // $VAROR_HOME
};

extern Settings settings;

}  // namespace qvo
