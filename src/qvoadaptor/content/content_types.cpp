/*
 * Keeps one table that maps extensions, with their dot, to Content-Type values, and answers two
 * lookups over it. qvoMimeType searches only the rows flagged as the file server's own, and
 * commonContentType searches every row. Both scan linearly and compare the extension exactly, so
 * any case folding is up to the caller.
 */
#include "content/content_types.h"

namespace qvo {
namespace {

struct ContentType {
    std::string_view ext;
    std::string_view type;
    bool ownType;  // one of the file server's own (qvoMimeType); else only guessed from
};

// Each extension appears once, so the scan order never changes a result; text types carry a
// charset.
constexpr ContentType kContentTypes[] = {
    {".avif", "image/avif", true},
    {".bmp", "image/bmp", false},
    {".css", "text/css; charset=utf-8", true},
    {".csv", "text/csv; charset=utf-8", false},
    {".gif", "image/gif", true},
    {".gz", "application/gzip", false},
    {".htm", "text/html; charset=utf-8", true},
    {".html", "text/html; charset=utf-8", true},
    {".ico", "image/vnd.microsoft.icon", false},
    {".jpeg", "image/jpeg", true},
    {".jpg", "image/jpeg", true},
    {".js", "text/javascript; charset=utf-8", true},
    {".json", "application/json", true},
    {".jxl", "image/jxl", true},
    {".map", "application/json", false},
    {".mjs", "text/javascript; charset=utf-8", false},
    {".mp3", "audio/mpeg", false},
    {".mp4", "video/mp4", false},
    {".oga", "audio/ogg", false},
    {".ogg", "audio/ogg", false},
    {".otf", "font/otf", false},
    {".pdf", "application/pdf", true},
    {".png", "image/png", true},
    {".svg", "image/svg+xml", true},
    {".tar", "application/x-tar", false},
    {".tgz", "application/gzip", false},
    {".ttf", "font/ttf", false},
    {".txt", "text/plain; charset=utf-8", true},
    {".wasm", "application/wasm", true},
    {".wav", "audio/wav", false},
    {".webm", "video/webm", false},
    {".webp", "image/webp", true},
    {".woff", "font/woff", false},
    {".woff2", "font/woff2", false},
    {".xml", "text/xml; charset=utf-8", false},
    {".zip", "application/zip", true},
};

}  // namespace

// For example, ".css" gives "text/css; charset=utf-8", while ".CSS" and ".bmp" give nullopt
// because the match is exact and the ".bmp" row is not flagged as the server's own.
std::optional<std::string_view> qvoMimeType(std::string_view ext) {
    for (const auto &t : kContentTypes)
        if (t.ownType && t.ext == ext) return t.type;
    return std::nullopt;
}

// For example, ".bmp" gives "image/bmp" here, though qvoMimeType refuses it.
std::optional<std::string_view> commonContentType(std::string_view lowerExt) {
    for (const auto &t : kContentTypes)
        if (t.ext == lowerExt) return t.type;
    return std::nullopt;
}

}  // namespace qvo
