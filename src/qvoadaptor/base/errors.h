// The adaptor's fixed errors, in one category. Each AdaptorErr is an error code enum: it
// converts to an error_code whose message() is its fixed text, so a log line shows it like
// any system error, and an error_code compares equal to it (ec == AdaptorErr::BrowserTimeout).
#pragma once

#include <boost/system/error_code.hpp>

namespace qvo {

enum class AdaptorErr {
    BadRequest = 1,     // "invalid websocket qvopm message"
    NonBinary,          // "unexpected websocket message type"
    VoredSSLRefused,    // "vored tls initiation refused"
    VoredIdMismatch,    // "vored id mismatch"
    VoredLargeReply,    // "vored reply too large"
    VoredInvalidReply,  // "vored invalid reply"
    VoredTimeout,       // "vored exchange timed out"
    NotLaunchedByPM,    // "qvoadaptor must be launched by qvopm"
    ZeroLengthRead,     // "Zero-length read. Proxy Manager connection closed."
    UnexpectedFlags,    // "Unexpected flags, handle not transferred"
    UnexpectedLength,   // "Unexpected message length, handle not transferred"
    UnitTooLarge,       // "unit too large"
    ServerClosed,       // "http server closed"
    InvalidPort,        // "invalid port"
    FdVarSyntax,        // "PM_ACCEPTED_SOCKET_FD is not a decimal number"
    FdVarRange,         // "PM_ACCEPTED_SOCKET_FD is out of range"
    BrowserTimeout,     // "timed out waiting for the browser"
};

const boost::system::error_category &adaptorCategory();

inline boost::system::error_code make_error_code(AdaptorErr e) {
    return {static_cast<int>(e), adaptorCategory()};
}

}  // namespace qvo

template <>
struct boost::system::is_error_code_enum<qvo::AdaptorErr> : std::true_type {};
