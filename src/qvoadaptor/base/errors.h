// The adaptor's fixed errors, in one category. Each is an error_code whose message() is its
// fixed text, so a log line shows it like any system error; code compares with the named
// constants below.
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

inline const boost::system::error_code errBadRequest = make_error_code(AdaptorErr::BadRequest);
inline const boost::system::error_code errNonBinaryError = make_error_code(AdaptorErr::NonBinary);
inline const boost::system::error_code errVoredSSLRefused = make_error_code(AdaptorErr::VoredSSLRefused);
inline const boost::system::error_code errVoredIdMismatch = make_error_code(AdaptorErr::VoredIdMismatch);
inline const boost::system::error_code errVoredLargeReply = make_error_code(AdaptorErr::VoredLargeReply);
inline const boost::system::error_code errVoredInvalidReply = make_error_code(AdaptorErr::VoredInvalidReply);
inline const boost::system::error_code errVoredTimeout = make_error_code(AdaptorErr::VoredTimeout);
inline const boost::system::error_code errNotLaunchedByPM = make_error_code(AdaptorErr::NotLaunchedByPM);
inline const boost::system::error_code errZeroLengthRead = make_error_code(AdaptorErr::ZeroLengthRead);
inline const boost::system::error_code errUnexpectedFlags = make_error_code(AdaptorErr::UnexpectedFlags);
inline const boost::system::error_code errUnexpectedLength = make_error_code(AdaptorErr::UnexpectedLength);
inline const boost::system::error_code errUnitTooLarge = make_error_code(AdaptorErr::UnitTooLarge);
// What serving returns once the server has been shut down.
inline const boost::system::error_code errServerClosed = make_error_code(AdaptorErr::ServerClosed);
inline const boost::system::error_code errInvalidPort = make_error_code(AdaptorErr::InvalidPort);
inline const boost::system::error_code errFdVarSyntax = make_error_code(AdaptorErr::FdVarSyntax);
inline const boost::system::error_code errFdVarRange = make_error_code(AdaptorErr::FdVarRange);

}  // namespace qvo

template <>
struct boost::system::is_error_code_enum<qvo::AdaptorErr> : std::true_type {};
