// HTTP dates: the IMF-fixdate every Date and Last-Modified carries, and the three forms a
// request's conditions may use. Formatting the Date is kept off the per-answer path: each
// thread formats it once a second.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qvo {

// IMF-fixdate, for instance "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t t);
// Also reads the two obsolete forms (RFC 850 and asctime); nullopt when none fits.
std::optional<std::time_t> parseHttpDate(std::string_view s);

// The current time as an IMF-fixdate; valid on the calling thread until its next call.
std::string_view dateNow();

}  // namespace qvo
