// The diagnostic commands: printserverversion and curl_clone_buffer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "log.h"
#include "session.h"
#include "version_discovery.h"

namespace {

// An internal build reports no version number to print.
constexpr int kNoVersionNumber = 9;

}  // namespace

int cmdPrintserverversion(int argc, char **argv) {
    InitCurlGlobal(&argc, &argv);
    const int r = determine_server_version();
    if (r != 0) {
        CleanCurlGlobal();
        return r;
    }
    const GlobalStuff &g = globStuff;
    if (!g.server_versionstr) {
        std::printf("Error: The QVO Server is an internal build and reports no version number.\n");
        CleanCurlGlobal();
        return kNoVersionNumber;
    }
    if (argc < 1 || !argv[0] || std::strcmp(argv[0], "-v") != 0) {
        std::printf("%s\n", g.server_versionstr->c_str());
    } else {
        std::printf("SiteVersion for: %s=%s\n", g.server.c_str(), g.server_versionstr->c_str());
        std::printf("MAJOR=%d\n", static_cast<int>(g.server_version.Major));
        std::printf("MINOR=%d\n", static_cast<int>(g.server_version.Minor));
        std::printf("PATCH=%d\n", static_cast<int>(g.server_version.Patch));
        std::printf("BUILD=%d\n", static_cast<int>(g.server_version.Build));
    }
    CleanCurlGlobal();
    return 0;
}

int cmdCurlCloneBuffer(int argc, char **argv) {
    InitCurlGlobal(&argc, &argv);
    GlobalStuff &g = globStuff;
    lm_log("[T]%s:%d", "curl_clone_buffer", __LINE__);

    if (argc < 2 || !argv[0]) {
        // Ends the run at once, like every refused registrar argument.
        lm_log("[F]curl_clone_buffer missing arguments  URL  [JSON_as_one_string].");
        std::exit(1);
    }
    const char *path = argv[0];
    HttpType method = HTTPTYPE_GET;
    if (std::strstr(path, "-put"))
        method = HTTPTYPE_PUT;
    else if (std::strstr(path, "-post"))
        method = HTTPTYPE_POST;
    // A POST without its body argument would send nothing meaningful: refuse it.
    if (method == HTTPTYPE_POST && (argc < 3 || !argv[2])) {
        lm_log("[F]curl_clone_buffer POST is missing its body argument (JSON_as_one_string).");
        CleanCurlGlobal();
        return 1;
    }

    const std::string url = g.server + path;
    g.rb.buf = nullptr;
    g.rb.bufsize = 0;
    CurlSlistPtr list = PrepareCurlForUrlAction(method, url.c_str(), &g.authType);
    std::printf("url:\n%s\n", url.c_str());

    const char *body = nullptr;
    if (method == HTTPTYPE_POST) {
        body = argv[2];
        if (!slistAppend(list, "Accept: */*") || !slistAppend(list, "Content-Type: application/json") ||
            !slistAppend(list, "Expect: ")) {
            lm_log("[F]curl_clone_buffer out of memory trying to create URL.");
            CleanCurlGlobal();
            return 1;
        }
        SETOPT(g.curl.get(), CURLOPT_POSTFIELDS, body);
        SETOPT(g.curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(body)));
    }
    if (list) SETOPT_OR_DIE(g.curl.get(), CURLOPT_HTTPHEADER, list.get());
    std::fflush(stdout);

    int result = 0;
    const CURLcode r = sessionPerform();
    if (r != CURLE_OK) {
        std::printf("%s. (%d)\n", curl_easy_strerror(r), static_cast<int>(r));
        setResponseBufferF("Error %d: %s", static_cast<int>(r), curl_easy_strerror(r));
        result = 1;
    } else {
        long s = 0;
        curl_easy_getinfo(g.curl.get(), CURLINFO_RESPONSE_CODE, &s);
        g.last_curlHttpResponse = s;
        std::printf("http result = %lu\n\n", static_cast<unsigned long>(s));
        std::printf("-----RESULT-----:\n%s\n-----END RESULT  %zu bytes----\n", g.wb.buf.get(),
                    g.wb.bufcurlen);
    }
    list.reset();
    CleanCurlGlobal();
    return result;
}
