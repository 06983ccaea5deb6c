/*
 * Gives the AdaptorErr values a boost::system error category named "qvoadaptor", whose message()
 * maps each value to its fixed text. make_error_code in the header pairs a value with the single
 * category object that adaptorCategory returns, so codes made anywhere in the program compare
 * equal by category.
 */
#include "errors.h"

#include <string>

namespace qvo {
namespace {

class AdaptorCategory final : public boost::system::error_category {
public:
    const char *name() const noexcept override { return "qvoadaptor"; }
    // ev comes from an error_code of this category; a value outside the enum, such as 0 or 18,
    // falls out of the switch to the generic text below.
    std::string message(int ev) const override {
        switch (static_cast<AdaptorErr>(ev)) {
            case AdaptorErr::BadRequest: return "invalid websocket qvopm message";
            case AdaptorErr::NonBinary: return "unexpected websocket message type";
            case AdaptorErr::VoredSSLRefused: return "vored tls initiation refused";
            case AdaptorErr::VoredIdMismatch: return "vored id mismatch";
            case AdaptorErr::VoredLargeReply: return "vored reply too large";
            case AdaptorErr::VoredInvalidReply: return "vored invalid reply";
            case AdaptorErr::VoredTimeout: return "vored exchange timed out";
            case AdaptorErr::NotLaunchedByPM: return "qvoadaptor must be launched by qvopm";
            case AdaptorErr::ZeroLengthRead: return "Zero-length read. Proxy Manager connection closed.";
            case AdaptorErr::UnexpectedFlags: return "Unexpected flags, handle not transferred";
            case AdaptorErr::UnexpectedLength: return "Unexpected message length, handle not transferred";
            case AdaptorErr::UnitTooLarge: return "unit too large";
            case AdaptorErr::ServerClosed: return "http server closed";
            case AdaptorErr::InvalidPort: return "invalid port";
            case AdaptorErr::FdVarSyntax: return "PM_ACCEPTED_SOCKET_FD is not a decimal number";
            case AdaptorErr::FdVarRange: return "PM_ACCEPTED_SOCKET_FD is out of range";
            case AdaptorErr::BrowserTimeout: return "timed out waiting for the browser";
        }
        return "unknown qvoadaptor error";
    }
};

}  // namespace

// A function-local static builds the one category object on first call, once even under concurrent
// first calls. Error_code equality compares categories by address, so every code must use this
// object.
const boost::system::error_category &adaptorCategory() {
    static const AdaptorCategory cat;
    return cat;
}

}  // namespace qvo
