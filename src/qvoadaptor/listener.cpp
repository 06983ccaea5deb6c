// Placeholder until the handed-over listener is built.
#include "errors.h"
#include "listener.h"

namespace qvo {

QvoListener::~QvoListener() = default;

// Always fails with NotLaunchedByPM and a null listener, so callers must check the error before
// using the pointer.
std::pair<std::shared_ptr<QvoListener>, error_code> QvoListener::NewQvoListener(asio::any_io_executor) {
    return {nullptr, make_error_code(AdaptorErr::NotLaunchedByPM)};
}

// Each call reports ZeroLengthRead and leaves out untouched.
asio::awaitable<error_code> QvoListener::Accept(tcp::socket &) { co_return make_error_code(AdaptorErr::ZeroLengthRead); }

error_code QvoListener::Close() { return {}; }

}  // namespace qvo
