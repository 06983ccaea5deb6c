// The registrar's Server session: one process-wide record, one easy handle,
// one response buffer, the credentials and the Server's version.
#pragma once

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "curl_owners.h"
#include "node_record.h"
#include "posix_util.h"

struct ServerVer {
    std::uint32_t Major;
    std::uint32_t Minor;
    std::uint32_t Patch;
    std::uint32_t Build;
};

// Credentials in the form libcurl takes. Basic mode uses the first three
// texts, key mode the last two; the unused ones are empty.
struct AuthenticationType {
    int bUseBasicAuthentication;
    std::string username;
    std::string pswrd;
    std::string curl_usrpwd;
    std::string token;
    std::string curl_tokenheaderstr;
};

// The response buffer: the body of the current response, always followed by
// a zero byte.
struct WriteBuffer {
    int bWriteStream;
    std::FILE *stream;
    std::size_t stream_size;
    node::UniqueMalloc<char[]> buf;  // malloc'ed: a failed allocation is reported, not thrown
    std::size_t bufcurlen;
    std::size_t bufsize;
};

// The request body source; `buf` points at the caller's text.
struct ReadBuffer {
    int bReadStream;
    int readFD;
    const char *buf;
    std::size_t bufcurpos;
    std::size_t bufsize;
};

// The credential stream: a file named on the command line, or standard input, which stays open.
struct CloseUnlessStdin {
    void operator()(std::FILE *f) const noexcept {
        if (f != stdin) std::fclose(f);
    }
};
using CredentialStream = std::unique_ptr<std::FILE, CloseUnlessStdin>;

enum HttpType { HTTPTYPE_GET = 0, HTTPTYPE_POST = 1, HTTPTYPE_PUT = 2, HTTPTYPE_DELETE = 3 };

inline constexpr std::size_t kErrorBufferSize = 2048;
// The largest reply body the registrar takes in.
inline constexpr std::size_t kMaxReplySize = 64 * 1024 * 1024;
static_assert(kErrorBufferSize >= CURL_ERROR_SIZE);

struct GlobalStuff {
    int bVerbose;
    int bServerSupportsV2;
    int bCurlLibraryInitialized;
    int bAllowDiffVersions;
    CurlEasyPtr curl;
    long last_curlHttpResponse;
    int bUseSSL;
    int bReadBusy;
    WriteBuffer wb;
    ReadBuffer rb;
    CredentialStream credreadfile;
    std::FILE *errors;
    int bredirectederror;
    char errorbuffer[kErrorBufferSize];
    cJSON_Hooks hooks;
    int usr_allocated;
    std::string usr;
    int usrpw_allocated;
    std::string usrpw;
    int token_expected;
    int token_allocated;
    std::string token;
    std::string server;
    std::string vUrl;
    // Empty optional: no discovery of this run has set it (an internal build).
    std::optional<std::string> server_versionstr;
    ServerVer server_version;
    AuthenticationType authType;
    NodeInfo nodeinfo;
};

extern GlobalStuff globStuff;

// Session set-up: consumes the Server URL and at most one credential option
// from the front of the list; ends the program on fatal errors.
void InitCurlGlobal(int *argc, char ***argv);
void CleanCurlGlobal();
void initAuthType(AuthenticationType *type);
void setAuthTypeBasic(AuthenticationType *type, const char *user, const char *password);
void setAuthTypeToken(AuthenticationType *type, const char *key);
// Readies the handle for one request; the caller owns the returned list.
CurlSlistPtr PrepareCurlForUrlAction(HttpType type, const char *url, const AuthenticationType *auth);
// Performs the prepared request on the session's handle and detaches the caller's header list
// from it again. A transfer that moves fewer than 10 bytes a second on average over any 60 s
// ends with CURLE_OPERATION_TIMEDOUT.
CURLcode sessionPerform();
// One request without a body on the session's handle, with the session's credentials.
CURLcode performUrlAction(HttpType type, const char *url);

// Every option goes through checkedSetopt, by SETOPT or SETOPT_OR_DIE. A refused option is
// logged with its name. One that guards a request (TLS verification, the trust store,
// credentials, the redirect and time bounds) ends the program with status 1 (SETOPT_OR_DIE):
// the request must not go out without it. Any other is kept as the step's failure:
// sessionPerform then returns it without performing.
void setoptRefused(const char *name, CURLcode rc, bool fatal);
template <typename T>
CURLcode checkedSetopt(CURL *h, CURLoption option, const char *name, T value, bool fatal) {
    const CURLcode rc = curl_easy_setopt(h, option, value);
    if (rc != CURLE_OK) setoptRefused(name, rc, fatal);
    return rc;
}
#define SETOPT(h, option, value) checkedSetopt((h), (option), #option, (value), false)
#define SETOPT_OR_DIE(h, option, value) checkedSetopt((h), (option), #option, (value), true)
// Appends a request header; one that cannot be added is logged and kept as the step's failure,
// as a refused option is.
bool addHeader(CurlSlistPtr &list, const char *line);

size_t write_tobuffer_callback(char *data, size_t size, size_t nmemb, void *userdata);
size_t read_frombuffer_callback(char *buffer, size_t size, size_t nitems, void *userdata);
int my_trace(CURL *handle, curl_infotype type, char *data, size_t size, void *userp);
const char *HTTPResponseCodeErrorToString(long code);

// Replaces the response buffer's content with a message text (growing it when
// needed), as the commands do to keep their message for printing or storing.
void setResponseBuffer(const std::string &text);
// printf-style variant of setResponseBuffer.
void setResponseBufferF(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The current response body (or message) as a view of the buffer.
std::string responseText();

// The trace dump of one labelled block, as my_trace writes it (exposed for tests).
void traceDump(std::FILE *out, const char *label, const unsigned char *data, size_t size);
// A copy of outgoing header text with every "Authorization:" value starred out.
std::string maskAuthorization(const char *data, size_t size);
