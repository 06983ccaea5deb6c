#include "content/serve_content.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>
#include <type_traits>
#include <utility>

#include "content/content_types.h"
#include "content/file_span_body.h"
#include "counters.h"
#include "server/answers.h"
#include "server/date_header.h"
#include "server/url_path.h"
#include "text.h"

namespace qvo {
namespace {

std::optional<std::uint64_t> parseDigits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.front() == '+' || s.front() == '-')
        return std::nullopt;
    return v;
}

enum class Cond { None, True, False };

bool getOrHead(const Request &req) {
    return req.method() == http::verb::get || req.method() == http::verb::head;
}

bool hasStar(std::string_view list) {
    return anyListItem(list, [](std::string_view p) { return p == "*"; });
}

// Without entity tags only "*" can match.
Cond checkIfMatch(const Request &req) {
    auto v = req[http::field::if_match];
    if (v.empty()) return Cond::None;
    return hasStar(v) ? Cond::True : Cond::False;
}

Cond checkIfUnmodifiedSince(const Request &req, std::optional<std::time_t> mt) {
    auto v = req[http::field::if_unmodified_since];
    if (v.empty() || !mt) return Cond::None;
    auto t = parseHttpDate(v);
    if (!t) return Cond::None;
    return *mt <= *t ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(const Request &req) {
    auto v = req[http::field::if_none_match];
    if (v.empty()) return Cond::None;
    return hasStar(v) ? Cond::False : Cond::True;
}

Cond checkIfModifiedSince(const Request &req, std::optional<std::time_t> mt) {
    if (!getOrHead(req)) return Cond::None;
    auto v = req[http::field::if_modified_since];
    if (v.empty() || !mt) return Cond::None;
    auto t = parseHttpDate(v);
    if (!t) return Cond::None;
    return *mt <= *t ? Cond::False : Cond::True;
}

// A date names one version of the file only when the file has not changed since within
// its second: the file's time must lie before now's second.
Cond checkIfRange(const Request &req, std::optional<std::time_t> mt, std::time_t now) {
    auto v = req[http::field::if_range];
    if (v.empty()) return Cond::None;
    if (v.starts_with('"') || v.starts_with("W/")) return Cond::False;  // we send no entity tags
    auto t = parseHttpDate(v);
    if (!t || !mt || *mt >= now) return Cond::False;
    return *mt == *t ? Cond::True : Cond::False;
}

// Common types beyond the extension table, looked up in lower case.
bool binaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::string randomBoundary() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    return buf;
}

template <class Res>
void setEntityHeaders(Res &res, bool brotli, std::string_view lastMod) {
    if (brotli) {
        res.set(http::field::content_encoding, "br");
        res.set(http::field::vary, "Accept-Encoding");
    }
    if (!lastMod.empty()) res.set(http::field::last_modified, lastMod);
}

http::message_generator notModified(Exchange &ex, bool brotli, std::string_view lastMod) {
    http::response<http::empty_body> res{http::status::not_modified, ex.req.version()};
    if (brotli) res.set(http::field::vary, "Accept-Encoding");
    if (!lastMod.empty()) res.set(http::field::last_modified, lastMod);
    return ex.answer(std::move(res));
}

http::message_generator preconditionFailed(Exchange &ex, std::string_view lastMod) {
    http::response<http::empty_body> res{http::status::precondition_failed, ex.req.version()};
    if (!lastMod.empty()) res.set(http::field::last_modified, lastMod);
    res.content_length(0);
    return ex.answer(std::move(res));
}

http::message_generator rangeNotSatisfiable(Exchange &ex, std::uint64_t size, std::string_view text) {
    const std::string range = "bytes */" + std::to_string(size);
    return finish(ex, plainText(http::status::range_not_satisfiable, ex.req.version(), text,
                                {{"Content-Range", range}}));
}

// Where an answer's bytes come from: an open file, read as the answer is written.
struct FileBytes {
    node::UniqueFd fd;
    std::string_view name;
    std::string_view given;  // the handler's type, or empty
    bool brotli;

    std::string_view type() const { return given.empty() ? guessContentType(name, fd.get(), brotli) : given; }
    void give(MultipartBody::value_type &parts) { parts.fd = std::move(fd); }
    http::response<FileSpanBody> response(http::status status, unsigned version, std::uint64_t offset,
                                          std::uint64_t length) {
        http::response<FileSpanBody> res{status, version};
        res.body().fd = std::move(fd);
        res.body().offset = offset;
        res.body().size = length;
        return res;
    }
};

// ... or a kept copy, whose memory the answer shares.
struct KeptBytes {
    std::shared_ptr<const CachedFile> file;

    std::string_view type() const { return file->contentType; }
    void give(MultipartBody::value_type &parts) {
        parts.data = file->content.data();
        parts.owner = std::move(file);
    }
    http::response<SharedSpanBody> response(http::status status, unsigned version, std::uint64_t offset,
                                            std::uint64_t length) {
        http::response<SharedSpanBody> res{status, version};
        res.body().data = file->content.data() + offset;
        res.body().size = length;
        res.body().owner = std::move(file);
        return res;
    }
};

// A kept file's plain answers, the whole file (200) and 304, are the ones sent most often:
// their head is written out as text in one buffer, byte for byte what the fields set one by
// one give (answerFile, notModified, Exchange::answer), without an allocation per field.
// Paid for in the static set's 1 KiB file, requests/s: 26,095 with it against 24,983
// without (paired ratio 1.09 over 5 runs; bench/README.md, static set).
// nullopt for a version other than 1.0 and 1.1, which takes the general path.
std::optional<http::message_generator> preparedAnswer(Exchange &ex, const KeptBytes &src, bool notModified,
                                                      bool brotli, std::string_view lastMod) {
    const Request &req = ex.req;
    const unsigned version = req.version();
    if (version != 10 && version != 11) return std::nullopt;
    const bool keepAlive = req.keep_alive();
    const CachedFile &file = *src.file;
    const std::string_view type = src.type();

    http::response<SharedSpanBody, HeadText> res;
    std::string &h = res.text;
    h.reserve(640 + lastMod.size() + type.size() + req[http::field::host].size());
    h += version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    h += notModified ? "304 Not Modified\r\n" : "200 OK\r\n";
    if (brotli && !notModified) h += "Content-Encoding: br\r\n";
    if (brotli) h += "Vary: Accept-Encoding\r\n";
    if (!lastMod.empty()) {
        h += "Last-Modified: ";
        h += lastMod;
        h += "\r\n";
    }
    if (!notModified) {
        h += "Content-Type: ";
        h += type;
        h += "\r\nAccept-Ranges: bytes\r\nContent-Length: ";
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, file.content.size());
        h.append(digits, end);
        h += "\r\n";
    }
    if (ex.standing) ex.standing->append(req, h);
    h += "Date: ";
    h += dateNow();
    h += "\r\n";
    if (version == 11 && !keepAlive) h += "Connection: close\r\n";
    if (version == 10 && keepAlive) h += "Connection: keep-alive\r\n";
    h += "\r\n";
    res.keepAlive = keepAlive;
    counters::httpResponse(notModified ? 304 : 200);
    if (!notModified && req.method() != http::verb::head) {
        res.body().data = file.content.data();
        res.body().size = file.content.size();
        res.body().owner = src.file;
    }
    return http::message_generator(std::move(res));
}

// nullopt when the parts would pass the bound on a multipart answer. Takes src's bytes
// otherwise: the parts are read from them as the answer is written.
template <class Src>
std::optional<http::message_generator> multipart(Exchange &ex, Src &src, std::vector<ByteRange> ranges,
                                                 std::uint64_t size, std::string_view ctype, bool brotli,
                                                 std::string_view lastMod) {
    std::uint64_t estimate = 0;
    for (const auto &r : ranges) estimate += r.length + 128 + ctype.size();
    if (estimate > kMaxMultipartBytes) return std::nullopt;

    http::response<MultipartBody> res{http::status::partial_content, ex.req.version()};
    MultipartBody::value_type &body = res.body();
    body.boundary = randomBoundary();
    body.type = ctype;
    body.fileSize = size;
    body.parts = std::move(ranges);
    src.give(body);
    setEntityHeaders(res, brotli, lastMod);
    res.set(http::field::content_type, "multipart/byteranges; boundary=" + body.boundary);
    res.set(http::field::accept_ranges, "bytes");
    res.prepare_payload();
    return finish(ex, std::move(res));
}

}  // namespace

RangeSpec parseRange(std::string_view header, std::uint64_t size) {
    RangeSpec out;
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit)) return {RangeSpec::Invalid, {}};
    bool noOverlap = false;
    bool bad = anyListItem(header.substr(unit.size()), [&](std::string_view ra) {
        if (ra.empty()) return false;
        auto dash = ra.find('-');
        if (dash == std::string_view::npos) return true;
        auto start = trim(ra.substr(0, dash)), end = trim(ra.substr(dash + 1));
        if (start.empty()) {  // the last end bytes
            auto n = parseDigits(end);
            if (!n) return true;
            std::uint64_t len = std::min(*n, size);
            if (len == 0) {
                noOverlap = true;
                return false;
            }
            out.ranges.push_back({size - len, len});
            return false;
        }
        auto first = parseDigits(start);
        if (!first) return true;
        if (*first >= size) {
            noOverlap = true;
            return false;
        }
        std::uint64_t last = size - 1;
        if (!end.empty()) {
            auto e = parseDigits(end);
            if (!e || *first > *e) return true;
            last = std::min(*e, size - 1);
        }
        out.ranges.push_back({*first, last - *first + 1});
        return false;
    });
    if (bad) return {RangeSpec::Invalid, {}};
    if (noOverlap && out.ranges.empty()) out.status = RangeSpec::NoOverlap;
    return out;
}

std::vector<ByteRange> coalesceRanges(std::vector<ByteRange> ranges) {
    if (ranges.size() < 2) return ranges;
    std::vector<ByteRange> sorted = ranges;
    std::sort(sorted.begin(), sorted.end(),
              [](const ByteRange &a, const ByteRange &b) { return a.start < b.start; });
    std::vector<ByteRange> merged{sorted.front()};
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        ByteRange &last = merged.back();
        const ByteRange &r = sorted[i];
        if (r.start < last.start + last.length)
            last.length = std::max(last.length, r.start + r.length - last.start);
        else
            merged.push_back(r);
    }
    if (merged.size() == ranges.size()) return ranges;
    return merged;
}

std::string_view guessContentType(std::string_view name, int fd, bool compressed) {
    auto ext = pathExtension(name);
    if (!ext.empty() && ext.size() <= 16) {
        char lower[16];
        for (std::size_t i = 0; i < ext.size(); ++i)
            lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(ext[i])));
        if (auto t = commonContentType(std::string_view(lower, ext.size()))) return *t;
    }
    constexpr std::string_view binary = "application/octet-stream";
    if (compressed) return binary;
    unsigned char head[512];
    ssize_t n;
    do n = ::pread(fd, head, sizeof head, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return binary;
    for (ssize_t i = 0; i < n; ++i)
        if (binaryByte(head[i])) return binary;
    return "text/plain; charset=utf-8";
}

namespace {

// A file dated later than now, the answer's Date (made under a clock that ran ahead), is
// given the Date as its Last-Modified: with its own time, a browser would revalidate with
// that time and be told "not modified" until then, whatever changed meanwhile. Its real
// time being unknown, its conditions are evaluated as for a file without one: mt is cleared.
bool datedAhead(std::optional<std::time_t> &mt, std::time_t now) {
    if (!mt || *mt <= now) return false;
    mt.reset();
    return true;
}

// The answer at time now for a file of size bytes last modified at mt (none: no time to
// compare with), whose Last-Modified text is lastMod, with its bytes from src.
template <class Src>
http::message_generator answerFile(Exchange &ex, Src &src, std::uint64_t size, std::optional<std::time_t> mt,
                                   std::time_t now, std::string_view lastMod, bool brotli) {
    const auto &req = ex.req;
    constexpr bool kept = std::is_same_v<Src, KeptBytes>;
    auto unchanged = [&] {
        if constexpr (kept)
            if (auto g = preparedAnswer(ex, src, true, brotli, lastMod)) return std::move(*g);
        return notModified(ex, brotli, lastMod);
    };

    Cond c = checkIfMatch(req);
    if (c == Cond::None) c = checkIfUnmodifiedSince(req, mt);
    if (c == Cond::False) return preconditionFailed(ex, lastMod);
    switch (checkIfNoneMatch(req)) {
        case Cond::False:
            if (getOrHead(req)) return unchanged();
            return preconditionFailed(ex, lastMod);
        case Cond::None:
            if (checkIfModifiedSince(req, mt) == Cond::False) return unchanged();
            break;
        case Cond::True: break;
    }
    // A Range asks something of GET only: any other method gets the whole answer.
    std::string_view rangeHeader;
    if (req.method() == http::verb::get) rangeHeader = req[http::field::range];
    if (!rangeHeader.empty() && checkIfRange(req, mt, now) == Cond::False) rangeHeader = {};
    // Bytes are the only unit we know; a Range in any other is ignored.
    if (!rangeHeader.starts_with("bytes=")) rangeHeader = {};

    const std::string_view ctype = src.type();
    std::uint64_t offset = 0, length = size;
    bool partial = false;
    if (!rangeHeader.empty()) {
        RangeSpec asked = parseRange(rangeHeader, size);
        if (asked.status == RangeSpec::Invalid) return rangeNotSatisfiable(ex, size, "invalid range\n");
        if (asked.status == RangeSpec::NoOverlap)
            return rangeNotSatisfiable(ex, size, "invalid range: failed to overlap\n");
        std::uint64_t sum = 0;
        for (const auto &r : asked.ranges) sum += r.length;
        // Ranges adding up to more than the file (overlaps) get the whole file instead.
        if (sum <= size) asked.ranges = coalesceRanges(std::move(asked.ranges));
        if (sum <= size) {
            if (asked.ranges.size() == 1) {
                offset = asked.ranges[0].start;
                length = asked.ranges[0].length;
                partial = true;
            } else if (asked.ranges.size() > 1) {
                if (auto g = multipart(ex, src, std::move(asked.ranges), size, ctype, brotli, lastMod))
                    return std::move(*g);
            }
        }
    }

    if constexpr (kept) {
        if (!partial)
            if (auto g = preparedAnswer(ex, src, false, brotli, lastMod)) return std::move(*g);
    }
    auto res = src.response(partial ? http::status::partial_content : http::status::ok, req.version(), offset,
                            length);
    setEntityHeaders(res, brotli, lastMod);
    res.set(http::field::content_type, ctype);
    res.set(http::field::accept_ranges, "bytes");
    if (partial) res.set(http::field::content_range, contentRange(offset, length, size));
    res.prepare_payload();
    return finish(ex, std::move(res));
}

}  // namespace

// The epoch itself stands for "no time known", as for a file whose time was never set.
std::optional<std::time_t> lastModifiedTime(const timespec &mtime) {
    if (mtime.tv_sec == 0) return std::nullopt;
    return mtime.tv_sec;
}

void preadFully(int fd, char *dst, std::uint64_t len, std::uint64_t off) {
    while (len > 0) {
        ssize_t n = ::pread(fd, dst, static_cast<std::size_t>(len), static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (n == 0) throw std::runtime_error("file shrank while being read");
        dst += n;
        len -= static_cast<std::uint64_t>(n);
        off += static_cast<std::uint64_t>(n);
    }
}

http::message_generator serveContent(Exchange &ex, node::UniqueFd fd, const struct stat &st,
                                     std::string_view name, std::string_view contentType, bool brotli) {
    const std::time_t now = std::time(nullptr);  // before the Date, which is taken later
    auto mt = lastModifiedTime(st.st_mtim);
    const std::string lastMod = datedAhead(mt, now) ? httpDate(now) : mt ? httpDate(*mt) : std::string();
    FileBytes src{std::move(fd), name, contentType, brotli};
    return answerFile(ex, src, static_cast<std::uint64_t>(st.st_size), mt, now, lastMod, brotli);
}

http::message_generator serveContent(Exchange &ex, std::shared_ptr<const CachedFile> file, bool brotli) {
    const auto size = static_cast<std::uint64_t>(file->content.size());
    const std::time_t now = std::time(nullptr);
    auto mt = lastModifiedTime(file->id.mtime);
    std::string_view lastMod = file->lastModified;  // src takes the owner below
    std::string ahead;
    if (datedAhead(mt, now)) {
        ahead = httpDate(now);
        lastMod = ahead;
    }
    KeptBytes src{file};
    return answerFile(ex, src, size, mt, now, lastMod, brotli);
}

}  // namespace qvo
