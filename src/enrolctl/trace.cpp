// libcurl's debug callback: labelled hex dumps on standard error, with the
// value of every outgoing "Authorization:" header starred out.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "session.h"

std::string maskAuthorization(const char *data, size_t size) {
    static constexpr char kName[] = "Authorization:";
    static constexpr size_t kNameLen = sizeof kName - 1;
    std::string out(data, size);
    size_t line = 0;
    while (line < out.size()) {
        size_t eol = out.find('\n', line);
        if (eol == std::string::npos) eol = out.size();
        if (eol - line >= kNameLen && strncasecmp(out.data() + line, kName, kNameLen) == 0) {
            for (size_t i = line + kNameLen; i < eol && out[i] != '\r'; ++i) out[i] = '*';
        }
        line = eol + 1;
    }
    return out;
}

void traceDump(std::FILE *out, const char *label, const unsigned char *data, size_t size) {
    std::fprintf(out, "%s, %10.10ld bytes (0x%8.8lx)\n", label, static_cast<long>(size),
                 static_cast<unsigned long>(size));
    for (size_t row = 0; row < size; row += 16) {
        std::fprintf(out, "%4.4lx: ", static_cast<unsigned long>(row));
        for (size_t c = 0; c < 16; ++c) {
            if (row + c < size)
                std::fprintf(out, "%02x ", data[row + c]);
            else
                std::fputs("   ", out);
        }
        for (size_t c = 0; c < 16 && row + c < size; ++c) {
            const unsigned char b = data[row + c];
            std::fputc(b >= 0x20 && b <= 0x7f ? b : '.', out);
        }
        std::fputc('\n', out);
    }
}

int my_trace(CURL *, curl_infotype type, char *data, size_t size, void *) {
    std::FILE *out = stderr;
    const char *label = nullptr;
    switch (type) {
        case CURLINFO_TEXT:
            std::fputs("== Info: ", out);
            std::fwrite(data, 1, size, out);
            return 0;
        case CURLINFO_HEADER_IN: label = "<= Recv header"; break;
        case CURLINFO_HEADER_OUT: label = "=> Send header"; break;
        case CURLINFO_DATA_IN: label = "<= Recv data"; break;
        case CURLINFO_DATA_OUT: label = "=> Send data"; break;
        case CURLINFO_SSL_DATA_IN: label = "<= Recv SSL data"; break;
        case CURLINFO_SSL_DATA_OUT: label = "=> Send SSL data"; break;
        default: return 0;
    }
    if (type == CURLINFO_HEADER_OUT) {
        const std::string masked = maskAuthorization(data, size);
        traceDump(out, label, reinterpret_cast<const unsigned char *>(masked.data()), masked.size());
    } else {
        traceDump(out, label, reinterpret_cast<const unsigned char *>(data), size);
    }
    return 0;
}
