// Response bodies of the static answers: length bytes from offset of an open file (read
// with pread, so that a byte range needs no seek and the size comes from the one fstat the
// handler already made), or of bytes kept in memory; and several such ranges as one
// multipart/byteranges body. A file's bytes are read as the answer is written, one chunk at
// a time, so that an answer holds no more memory however large it is and however slowly
// the client reads it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "posix_util.h"
#include "server/net.h"

namespace qvo {

struct ByteRange {
    std::uint64_t start;
    std::uint64_t length;
};

// "bytes first-last/size": where a range lies in a file of size bytes.
inline std::string contentRange(std::uint64_t start, std::uint64_t length, std::uint64_t size) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "bytes %llu-%llu/%llu", static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(start + length - 1), static_cast<unsigned long long>(size));
    return buf;
}

// Up to want bytes of fd at pos into buf: how many were read, or 0 with ec set when the read
// failed or the file ended before the size its answer announced.
inline std::size_t readChunk(int fd, char *buf, std::size_t want, std::uint64_t pos, error_code &ec) {
    ssize_t n;
    do n = ::pread(fd, buf, want, static_cast<off_t>(pos));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
    }
    if (n == 0) ec = http::error::short_read;  // the file shrank after its size was announced
    return static_cast<std::size_t>(n);
}

// Large reads keep TLS records full; a smaller answer gets a buffer of its own size.
inline constexpr std::size_t kFileChunk = 64 * 1024;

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
            cap_ = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, kFileChunk));
            if (cap_) buf_ = std::make_unique_for_overwrite<char[]>(cap_);
            ec = {};
        }

        boost::optional<std::pair<const_buffers_type, bool>> get(error_code &ec) {
            ec = {};
            if (remain_ == 0) return boost::none;
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, cap_));
            const std::size_t n = readChunk(body_.fd.get(), buf_.get(), want, pos_, ec);
            if (ec) return boost::none;
            pos_ += n;
            remain_ -= n;
            return {{const_buffers_type(buf_.get(), n), remain_ > 0}};
        }

    private:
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

// multipart/byteranges: each part's delimiter and fields, then its bytes, from an open file
// (read a chunk at a time) or from kept bytes; the closing delimiter last.
struct MultipartBody {
    struct value_type {
        node::UniqueFd fd;                  // the parts' bytes: an open file,
        std::shared_ptr<const void> owner;  // or bytes kept in memory that owner keeps alive
        const char *data = nullptr;
        std::uint64_t fileSize = 0;  // for the parts' Content-Range
        std::string boundary;
        std::string type;  // the parts' Content-Type; empty: none
        std::vector<ByteRange> parts;
    };

    // What comes before part i: its delimiter (after a line end, unless it is the first),
    // Content-Range, Content-Type and the blank line; for i past the last part, the closing
    // delimiter.
    static void head(const value_type &v, std::size_t i, std::string &out) {
        out.assign(i == 0 ? "--" : "\r\n--");
        out += v.boundary;
        if (i == v.parts.size()) {
            out += "--\r\n";
            return;
        }
        out += "\r\nContent-Range: ";
        out += contentRange(v.parts[i].start, v.parts[i].length, v.fileSize);
        if (!v.type.empty()) {
            out += "\r\nContent-Type: ";
            out += v.type;
        }
        out += "\r\n\r\n";
    }

    static std::uint64_t size(const value_type &v) {
        std::uint64_t n = 0;
        std::string text;
        for (std::size_t i = 0; i <= v.parts.size(); ++i) {
            head(v, i, text);
            n += text.size() + (i < v.parts.size() ? v.parts[i].length : 0);
        }
        return n;
    }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(http::header<isRequest, Fields> &, const value_type &b) : body_(b) {}

        void init(error_code &ec) {
            ec = {};
            if (body_.data) return;
            std::uint64_t largest = 0;
            for (const auto &p : body_.parts) largest = std::max(largest, p.length);
            cap_ = static_cast<std::size_t>(std::min<std::uint64_t>(largest, kFileChunk));
            if (cap_) buf_ = std::make_unique_for_overwrite<char[]>(cap_);
        }

        boost::optional<std::pair<const_buffers_type, bool>> get(error_code &ec) {
            ec = {};
            if (remain_ > 0) return bytes(ec);
            if (next_ > body_.parts.size()) return boost::none;
            head(body_, next_, text_);
            const bool last = next_ == body_.parts.size();
            if (!last) {
                pos_ = body_.parts[next_].start;
                remain_ = body_.parts[next_].length;
            }
            ++next_;
            return {{const_buffers_type(text_.data(), text_.size()), !last}};
        }

    private:
        // The current part's next bytes.
        boost::optional<std::pair<const_buffers_type, bool>> bytes(error_code &ec) {
            std::size_t n;
            const char *p;
            if (body_.data) {
                p = body_.data + pos_;
                n = static_cast<std::size_t>(remain_);
            } else {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, cap_));
                n = readChunk(body_.fd.get(), buf_.get(), want, pos_, ec);
                if (ec) return boost::none;
                p = buf_.get();
            }
            pos_ += n;
            remain_ -= n;
            return {{const_buffers_type(p, n), true}};
        }

        const value_type &body_;
        std::size_t next_ = 0;      // the part whose head comes next
        std::uint64_t pos_ = 0;     // where the current part's next bytes lie in the file
        std::uint64_t remain_ = 0;  // the current part's bytes still to give
        std::string text_;          // the head last given
        std::size_t cap_ = 0;
        std::unique_ptr<char[]> buf_;
    };
};

}  // namespace qvo
