// The adaptor's fixed errors. Each is an error_code whose message() is its fixed text,
// so a log line shows it like any system error.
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

}  // namespace qvo

template <>
struct boost::system::is_error_code_enum<qvo::AdaptorErr> : std::true_type {};
