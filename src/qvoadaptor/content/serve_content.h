// Serving one open file: Last-Modified, conditional requests (304, 412, If-Range), byte
// ranges (206, multipart/byteranges, 416), HEAD, and a Content-Type when the handler has none.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/file_cache.h"
#include "content/file_span_body.h"
#include "posix_util.h"
#include "server/exchange.h"

namespace qvo {

struct RangeSpec {
    enum Status { Ok, Invalid, NoOverlap } status = Ok;
    std::vector<ByteRange> ranges;  // satisfiable ones, clipped to the size
};
RangeSpec parseRange(std::string_view header, std::uint64_t size);
// The ranges in file order with overlapping ones merged, so that no byte is sent twice;
// ranges that do not overlap stay as asked, in the asked order.
std::vector<ByteRange> coalesceRanges(std::vector<ByteRange> ranges);

// A type for a name outside the extension table: a table of common extensions (any case),
// else from the first bytes of fd: text/plain for text, application/octet-stream otherwise.
// A compressed file's bytes say nothing about its content: it gets application/octet-stream.
std::string_view guessContentType(std::string_view name, int fd, bool compressed);

// The time a Last-Modified names: none for the epoch, which stands for "never set".
std::optional<std::time_t> lastModifiedTime(const timespec &mtime);

// Reads exactly len bytes at off; throws on an error or a file that ends first.
void preadFully(int fd, char *dst, std::uint64_t len, std::uint64_t off);

// Largest multipart/byteranges body (as estimated from its parts) sent; beyond it the whole
// file is sent.
inline constexpr std::uint64_t kMaxMultipartBytes = 4 << 20;

// Answers the request from fd (a regular file described by st). contentType empty: guessed
// from name. brotli: the file is the compressed variant (Content-Encoding br, Vary).
http::message_generator serveContent(Exchange &ex, node::UniqueFd fd, const struct stat &st,
                                     std::string_view name, std::string_view contentType, bool brotli);
// The same answer from a kept copy of the file (its type and Last-Modified already settled).
http::message_generator serveContent(Exchange &ex, std::shared_ptr<const CachedFile> file, bool brotli);

}  // namespace qvo
