// Response bodies of the static answers: length bytes from offset of an open file (read
// with pread, so that a byte range needs no seek and the size comes from the one fstat the
// handler already made), or of bytes kept in memory.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <boost/optional.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "posix_util.h"
#include "server/net.h"

namespace qvo {

struct FileSpanBody {
    struct value_type {
        node::UniqueFd fd;
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };

    static std::uint64_t size(const value_type &v) { return v.size; }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(http::header<isRequest, Fields> &, value_type &b)
            : body_(b), pos_(b.offset), remain_(b.size) {}

        void init(error_code &ec) {
            // Large reads keep TLS records full; small files get a buffer of their own size.
            cap_ = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, kChunk));
            if (cap_) buf_ = std::make_unique_for_overwrite<char[]>(cap_);
            ec = {};
        }

        boost::optional<std::pair<const_buffers_type, bool>> get(error_code &ec) {
            ec = {};
            if (remain_ == 0) return boost::none;
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, cap_));
            ssize_t n;
            do n = ::pread(body_.fd.get(), buf_.get(), want, static_cast<off_t>(pos_));
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                ec = error_code(errno, boost::system::system_category());
                return boost::none;
            }
            if (n == 0) {  // the file shrank after its size was announced
                ec = http::error::short_read;
                return boost::none;
            }
            pos_ += static_cast<std::uint64_t>(n);
            remain_ -= static_cast<std::uint64_t>(n);
            return {{const_buffers_type(buf_.get(), static_cast<std::size_t>(n)), remain_ > 0}};
        }

    private:
        static constexpr std::size_t kChunk = 64 * 1024;
        value_type &body_;
        std::uint64_t pos_;
        std::uint64_t remain_;
        std::size_t cap_ = 0;
        std::unique_ptr<char[]> buf_;
    };
};

// A span of bytes that owner keeps alive (a kept file): handed to the writer as it is, no copy.
struct SharedSpanBody {
    struct value_type {
        std::shared_ptr<const void> owner;
        const char *data = nullptr;
        std::uint64_t size = 0;
    };

    static std::uint64_t size(const value_type &v) { return v.size; }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(http::header<isRequest, Fields> &, const value_type &b) : body_(b) {}

        void init(error_code &ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(error_code &ec) {
            ec = {};
            if (done_ || body_.size == 0) return boost::none;
            done_ = true;
            return {{const_buffers_type(body_.data, static_cast<std::size_t>(body_.size)), false}};
        }

    private:
        const value_type &body_;
        bool done_ = false;
    };
};

}  // namespace qvo
