// The Server session: set-up from the command line, environment, a file or the
// terminal; request preparation; the response buffer; credentials.
#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "commands.h"
#include "log.h"
#include "startup.h"
#include "strfmt.h"
#include "transfer_rate.h"

GlobalStuff globStuff{};

namespace {

constexpr std::size_t kFirstBufferSize = 8192;
constexpr std::size_t kGrowStep = 4096;
constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeoutSeconds = 30;
// Slower than this on average over that long counts as a stalled transfer.
constexpr std::uint64_t kLowSpeedBytesPerSecond = 10;
constexpr std::chrono::seconds kLowSpeedWindow{60};
// Room for the largest reply accepted and its zero byte, in whole steps.
constexpr std::size_t kMaxBufferSize = (kMaxReplySize / kGrowStep + 1) * kGrowStep;

// Opens a credential file; standard input when it cannot be opened.
std::FILE *openCredentialStream(const char *path) {
    std::FILE *fp = std::fopen(path, "r");
    return fp ? fp : stdin;
}

void consume(int *argc, char ***argv) {
    --*argc;
    ++*argv;
}

// One line from the credential stream into `into`; false when no memory could be had for it.
bool readCredentialLine(std::string &into, int bNoEcho) {
    std::fflush(stdout);
    const node::UniqueMalloc<char[]> line = mygetline(globStuff.credreadfile.get(), bNoEcho);
    if (!line) return false;
    into = line.get();
    std::memset(line.get(), 0, into.size());
    return true;
}

// libcurl calls this at least once a second while a transfer runs, moving data or not.
int stallCheck(void *clientp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto *window = static_cast<TransferRateWindow *>(clientp);
    if (!window) return 0;
    const auto moved = static_cast<std::uint64_t>(dlnow) + static_cast<std::uint64_t>(ulnow);
    return window->stalled(TransferRateWindow::Clock::now(), moved) ? 1 : 0;
}

// The first option or header refused since the last transfer: the next one fails with it.
CURLcode pendingFailure = CURLE_OK;

void wipe(std::string &s) {
    volatile char *p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace

void setoptRefused(const char *name, CURLcode rc, bool fatal) {
    lm_log(
        fatal ? "[F]libcurl refused the option %s: %s (%d)." : "[E]libcurl refused the option %s: %s (%d).",
        name, curl_easy_strerror(rc), static_cast<int>(rc));
    // Like the system's _or_die routines: a request must not go out without its guard.
    if (fatal) std::exit(1);
    if (pendingFailure == CURLE_OK) pendingFailure = rc;
}

bool addHeader(CurlSlistPtr &list, const char *line) {
    if (slistAppend(list, line)) return true;
    lm_log("[E]Could not allocate memory for a request header.");
    if (pendingFailure == CURLE_OK) pendingFailure = CURLE_OUT_OF_MEMORY;
    return false;
}

void sessionSetCredentialStream(std::FILE *fp) { globStuff.credreadfile.reset(fp); }

void sessionCleanupCredentials() {
    globStuff.credreadfile.reset(stdin);
    if (globStuff.usr_allocated) wipe(globStuff.usr);
    if (globStuff.usrpw_allocated) wipe(globStuff.usrpw);
    if (globStuff.token_allocated) wipe(globStuff.token);
    globStuff.usr_allocated = globStuff.usrpw_allocated = globStuff.token_allocated = 0;
    wipe(globStuff.authType.pswrd);
    wipe(globStuff.authType.curl_usrpwd);
    wipe(globStuff.authType.token);
    wipe(globStuff.authType.curl_tokenheaderstr);
}

void initAuthType(AuthenticationType *type) {
    if (!type) return;
    type->bUseBasicAuthentication = 0;
    type->username.clear();
    type->pswrd.clear();
    type->curl_usrpwd.clear();
    type->token.clear();
    type->curl_tokenheaderstr.clear();
}

void setAuthTypeBasic(AuthenticationType *type, const char *user, const char *password) {
    if (!type) return;
    type->bUseBasicAuthentication = 1;
    type->username = user ? user : "";
    type->pswrd = password ? password : "";
    type->curl_usrpwd = type->username + ":" + type->pswrd;
    wipe(type->token);
    wipe(type->curl_tokenheaderstr);
}

void setAuthTypeToken(AuthenticationType *type, const char *key) {
    if (!type) return;
    wipe(type->token);
    type->bUseBasicAuthentication = 0;
    type->token = key ? key : "";
    wipe(type->curl_tokenheaderstr);
    type->curl_tokenheaderstr = "Authorization: QVO " + type->token;
    type->username.clear();
    wipe(type->pswrd);
    wipe(type->curl_usrpwd);
}

namespace {

void initLibraryAndHandle(GlobalStuff &g) {
    g.bServerSupportsV2 = 0;
    if (!g.bCurlLibraryInitialized) {
        g.bCurlLibraryInitialized = 1;
        curl_global_init(CURL_GLOBAL_ALL);
    }
    g.curl.reset(curl_easy_init());
    if (!g.curl) {
        lm_log("[F]Failed to initilize libcurl.");
        std::exit(1);
    }
}

void resetBuffers(GlobalStuff &g) {
    g.rb.readFD = STDIN_FILENO;
    g.rb.bufcurpos = g.rb.bufsize = 0;
    g.rb.buf = nullptr;
    g.wb.bufcurlen = g.wb.bufsize = 0;
    g.wb.buf.reset();
    g.wb.bWriteStream = 0;
    g.wb.stream = stdout;
    g.bVerbose = 0;
    g.errors = stderr;
    g.bredirectederror = 0;
}

void setSessionCallbacks(GlobalStuff &g) {
    CURL *h = g.curl.get();
    // Start without stored cookies and never send any.
    SETOPT(h, CURLOPT_COOKIESESSION, 1L);
    SETOPT(h, CURLOPT_COOKIELIST, "SESS");
    curl_slist *cookies = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &cookies) == CURLE_OK) curl_slist_free_all(cookies);

    SETOPT(h, CURLOPT_READDATA, &g);
    SETOPT(h, CURLOPT_WRITEDATA, &g);
    SETOPT(h, CURLOPT_READFUNCTION, read_frombuffer_callback);
    SETOPT(h, CURLOPT_WRITEFUNCTION, write_tobuffer_callback);

    g.hooks.malloc_fn = std::malloc;
    g.hooks.free_fn = std::free;
    cJSON_InitHooks(&g.hooks);
}

// The Server URL, lower-cased, without a fragment, with "http://" in front when it names no
// scheme. Paths are appended to it, so a fragment left in place would swallow them (libcurl
// never sends a fragment).
void takeServerUrl(GlobalStuff &g, int *argc, char ***argv) {
    g.server.clear();
    if (*argc < 1 || !(*argv)[0] || !(*argv)[0][0]) {
        lm_log("[F]Command line arguments are missing the QVO Server url.");
        std::exit(1);
    }
    std::string url = (*argv)[0];
    consume(argc, argv);
    if (const std::size_t hash = url.find('#'); hash != std::string::npos) url.erase(hash);
    for (char &c : url) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (url.rfind("https://", 0) == 0) {
        g.bUseSSL = 1;
        g.server = url;
    } else if (url.find("http://") != std::string::npos) {
        g.server = url;
    } else {
        g.server = "http://" + url;
    }
}

// At most one credential option, and only when something follows it. An option is known by its
// whole name, the text before the first ":": a key such as "-keyauth:ab12-cf34" or an option
// such as "notes:my-cfg" merely contains another option's name. True when the option carried
// the key itself.
bool takeCredentialOption(GlobalStuff &g, int *argc, char ***argv) {
    bool keyFromOption = false;
    if (*argc >= 2 && (*argv)[0]) {
        const char *opt = (*argv)[0];
        const std::string_view name(opt, std::strcspn(opt, ":"));
        if (name == "-cf") {
            consume(argc, argv);
            if (*argc >= 1 && (*argv)[0]) {
                g.credreadfile.reset(openCredentialStream((*argv)[0]));
                consume(argc, argv);
            }
        } else if (name == "-token" || name == "-keyauth") {
            if (const char *colon = std::strchr(opt, ':')) {
                g.token = colon + 1;
                g.token_allocated = 1;
                keyFromOption = true;
            } else {
                g.token_allocated = 0;
            }
            consume(argc, argv);
            g.credreadfile.reset(stdin);
            g.token_expected = 1;
        } else if (name == "-file_token") {
            consume(argc, argv);
            g.token_expected = 1;
            g.token_allocated = 0;
            if (*argc >= 1 && (*argv)[0]) {
                g.credreadfile.reset(openCredentialStream((*argv)[0]));
                consume(argc, argv);
            }
        }
    }
    if (!g.credreadfile) g.credreadfile.reset(stdin);
    return keyFromOption;
}

// False when a line could not be read for want of memory.
bool readToken(GlobalStuff &g, bool keyFromOption) {
    if (!keyFromOption) {
        if (const char *env = getenv("QVOSVRRESTTOKEN")) {
            g.token = env;
            g.token_allocated = 0;
        } else {
            const bool fromStdin = g.credreadfile.get() == stdin;
            if (fromStdin) std::printf("Please enter API key to connect to QVO Server with: ");
            g.token_allocated = 1;
            if (!readCredentialLine(g.token, 1)) return false;
            if (fromStdin) std::printf("\n");
        }
    }
    std::printf("Connecting to QVO Server with API key\n");
    return true;
}

// False when a line could not be read for want of memory.
bool readUserAndPassword(GlobalStuff &g) {
    const bool fromStdin = g.credreadfile.get() == stdin;
    g.usr_allocated = 0;
    if (const char *env = getenv("QVOSVRRESTUSER")) {
        g.usr = env;
    } else {
        if (fromStdin) std::printf("Please enter username to connect to QVO Server with: ");
        g.usr_allocated = 1;
        if (!readCredentialLine(g.usr, 0)) return false;
    }
    g.usrpw_allocated = 0;
    if (const char *env = getenv("QVOSVRRESTPWD")) {
        g.usrpw = env;
    } else {
        if (fromStdin) std::printf("Please enter QVO Server password for user '%s': ", g.usr.c_str());
        g.usrpw_allocated = 1;
        if (!readCredentialLine(g.usrpw, 1)) return false;
        if (fromStdin) std::printf("\n\n");
    }
    std::printf("Connecting to QVO Server as user: %s\n", g.usr.c_str());
    return true;
}

}  // namespace

void InitCurlGlobal(int *argc, char ***argv) {
    GlobalStuff &g = globStuff;
    initLibraryAndHandle(g);
    resetBuffers(g);
    setSessionCallbacks(g);
    takeServerUrl(g, argc, argv);

    g.token_expected = getenv("QVOSVRRESTTOKEN") ? 1 : 0;
    const bool keyFromOption = takeCredentialOption(g, argc, argv);
    if (!(g.token_expected ? readToken(g, keyFromOption) : readUserAndPassword(g))) {
        lm_log("[F]Error allocating memory in order to read parameter from stdin");
        std::exit(1);
    }
    std::fflush(stdout);

    initAuthType(&g.authType);
    if (g.token_expected)
        setAuthTypeToken(&g.authType, g.token.c_str());
    else
        setAuthTypeBasic(&g.authType, g.usr.c_str(), g.usrpw.c_str());
}

void CleanCurlGlobal() { globStuff.curl.reset(); }

namespace {

[[noreturn]] void responseBufferUnavailable() {
    lm_log("[F]Could not allocate memory for the QVO Server response.");
    std::exit(1);
}

// Replaces the response buffer by a zero-filled one of `size` bytes that holds the current
// body; false, leaving the buffer as it was, when the memory cannot be had.
bool regrowResponseBuffer(WriteBuffer &wb, size_t size) {
    node::UniqueMalloc<char[]> grown(static_cast<char *>(std::calloc(size, 1)));
    if (!grown) return false;
    if (wb.bufcurlen) std::memcpy(grown.get(), wb.buf.get(), wb.bufcurlen);
    wb.buf = std::move(grown);
    wb.bufsize = size;
    return true;
}

// An empty response buffer for the next reply; without one no reply can be read, nor any
// message kept, so the run ends.
void clearResponseBuffer(WriteBuffer &wb) {
    wb.bufcurlen = 0;
    if (wb.bufsize == 0 && !regrowResponseBuffer(wb, kFirstBufferSize)) responseBufferUnavailable();
    std::memset(wb.buf.get(), 0, wb.bufsize);
}

// The method, with the size of a PUT's or POST's body from the read buffer.
void setMethod(CURL *h, HttpType type, std::size_t bodySize) {
    SETOPT(h, CURLOPT_CUSTOMREQUEST, static_cast<char *>(nullptr));
    SETOPT(h, CURLOPT_UPLOAD, 0L);
    switch (type) {
        case HTTPTYPE_PUT:
            SETOPT(h, CURLOPT_UPLOAD, 1L);
            SETOPT(h, CURLOPT_INFILESIZE, static_cast<long>(bodySize));
            break;
        case HTTPTYPE_DELETE: SETOPT(h, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
        case HTTPTYPE_POST:
            if (bodySize != 0) {
                SETOPT(h, CURLOPT_POSTFIELDS, static_cast<char *>(nullptr));
                SETOPT(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodySize));
            } else {
                SETOPT(h, CURLOPT_POSTFIELDSIZE, 0L);
                SETOPT(h, CURLOPT_POSTFIELDS, "");
            }
            break;
        case HTTPTYPE_GET: SETOPT(h, CURLOPT_HTTPGET, 1L); break;
    }
}

// Basic credentials go to libcurl; a key goes in the returned header list.
CurlSlistPtr setCredentials(CURL *h, const AuthenticationType *auth) {
    CurlSlistPtr list;
    if (auth->bUseBasicAuthentication) {
        SETOPT_OR_DIE(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        SETOPT_OR_DIE(h, CURLOPT_USERPWD, auth->curl_usrpwd.c_str());
    } else {
        SETOPT_OR_DIE(h, CURLOPT_USERPWD, static_cast<char *>(nullptr));
        addHeader(list, auth->curl_tokenheaderstr.c_str());
    }
    return list;
}

// Follow redirects, but only to the Server's own protocols (libcurl would also follow one to
// ftp), never hand the credentials to another host, never loop for ever, and never step down
// from https to a plain connection. Verify the Server's certificate and name.
void setGuards(CURL *h, bool https) {
    SETOPT_OR_DIE(h, CURLOPT_FOLLOWLOCATION, 1L);
    SETOPT_OR_DIE(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    SETOPT_OR_DIE(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    SETOPT_OR_DIE(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");

    SETOPT_OR_DIE(h, CURLOPT_SSL_VERIFYPEER, 1L);
    SETOPT_OR_DIE(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char *ca = getenv("QVOSVRRESTCAFILE")) {
        // The named file is the whole trust store: the default CA directory is dropped too.
        SETOPT_OR_DIE(h, CURLOPT_CAINFO, ca);
        SETOPT_OR_DIE(h, CURLOPT_CAPATH, static_cast<char *>(nullptr));
    }

    // A Server that never completes the connection would otherwise hold the command for ever;
    // one that never answers or sends only a trickle is cut by sessionPerform.
    SETOPT_OR_DIE(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
}

}  // namespace

CurlSlistPtr PrepareCurlForUrlAction(HttpType type, const char *url, const AuthenticationType *auth) {
    GlobalStuff &g = globStuff;
    CURL *h = g.curl.get();
    SETOPT(h, CURLOPT_URL, url);
    clearResponseBuffer(g.wb);
    g.rb.bufcurpos = 0;
    setMethod(h, type, g.rb.bufsize);
    CurlSlistPtr list = setCredentials(h, auth);

    SETOPT(h, CURLOPT_NOPROGRESS, 1L);
    SETOPT(h, CURLOPT_DEBUGFUNCTION, my_trace);
    SETOPT(h, CURLOPT_VERBOSE, g.bVerbose ? 1L : 0L);
    SETOPT(h, CURLOPT_HEADER, 0L);
    SETOPT(h, CURLOPT_HTTPHEADER, static_cast<curl_slist *>(nullptr));
    std::memset(g.errorbuffer, 0, sizeof g.errorbuffer);
    SETOPT(h, CURLOPT_ERRORBUFFER, g.errorbuffer);

    setGuards(h, g.bUseSSL != 0);
    SETOPT(h, CURLOPT_CRLF, 0L);
    SETOPT(h, CURLOPT_STDERR, g.errors);
    SETOPT(h, CURLOPT_TCP_KEEPALIVE, 1L);
    return list;
}

CURLcode sessionPerform() {
    CURL *h = globStuff.curl.get();
    // libcurl's own low-speed limit looks only at the last few seconds, so bursts between
    // long silences would pass it: the rate is checked over the whole window instead.
    TransferRateWindow window(kLowSpeedWindow, kLowSpeedBytesPerSecond, TransferRateWindow::Clock::now());
    SETOPT_OR_DIE(h, CURLOPT_XFERINFOFUNCTION, stallCheck);
    SETOPT_OR_DIE(h, CURLOPT_XFERINFODATA, &window);
    SETOPT_OR_DIE(h, CURLOPT_NOPROGRESS, 0L);
    // A step whose option or header was refused does not go out half prepared.
    CURLcode r = std::exchange(pendingFailure, CURLE_OK);
    if (r == CURLE_OK) r = curl_easy_perform(h);
    SETOPT(h, CURLOPT_NOPROGRESS, 1L);
    SETOPT(h, CURLOPT_XFERINFODATA, static_cast<void *>(nullptr));
    // The stall check is the only callback that aborts a transfer.
    if (r == CURLE_ABORTED_BY_CALLBACK) r = CURLE_OPERATION_TIMEDOUT;
    SETOPT(h, CURLOPT_HTTPHEADER, static_cast<curl_slist *>(nullptr));
    return r;
}

CURLcode performUrlAction(HttpType type, const char *url) {
    GlobalStuff &g = globStuff;
    CurlSlistPtr list = PrepareCurlForUrlAction(type, url, &g.authType);
    if (list) SETOPT_OR_DIE(g.curl.get(), CURLOPT_HTTPHEADER, list.get());
    return sessionPerform();
}

size_t write_tobuffer_callback(char *data, size_t size, size_t nmemb, void *userdata) {
    if (!userdata) return 0;
    GlobalStuff *g = static_cast<GlobalStuff *>(userdata);
    const size_t chunk = size * nmemb;

    if (g->wb.bWriteStream) {
        if (std::fwrite(data, 1, chunk, g->wb.stream) == chunk) g->wb.stream_size += chunk;
        std::fflush(g->wb.stream);
    }
    if (g->bReadBusy) {
        g->bReadBusy = 0;
        curl_easy_pause(g->curl.get(), CURLPAUSE_CONT);
    }

    // A reply past the bound is refused: libcurl then ends the transfer with a write error.
    if (chunk > kMaxReplySize - g->wb.bufcurlen) {
        lm_log("[E]The QVO Server's reply is larger than %zu bytes; it is refused.", kMaxReplySize);
        return 0;
    }
    // Grow in whole steps to at least double the size, so that a large reply is copied only a
    // few times, and keep a zero byte after the data.
    if (g->wb.bufsize - g->wb.bufcurlen <= chunk) {
        const size_t need = std::max(2 * g->wb.bufsize, 2 * g->wb.bufsize - g->wb.bufcurlen + chunk);
        const size_t newsize = std::min((need + kGrowStep - 1) / kGrowStep * kGrowStep, kMaxBufferSize);
        if (!regrowResponseBuffer(g->wb, newsize)) return 0;
    }
    std::memcpy(g->wb.buf.get() + g->wb.bufcurlen, data, chunk);
    g->wb.bufcurlen += chunk;
    return chunk;
}

size_t read_frombuffer_callback(char *buffer, size_t size, size_t nitems, void *userdata) {
    if (!userdata) return 0;
    GlobalStuff *g = static_cast<GlobalStuff *>(userdata);
    const size_t room = size * nitems;
    if (g->rb.bReadStream) {
        const ssize_t n = ::read(g->rb.readFD, buffer, room);
        g->bReadBusy = 0;
        return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
    }
    if (!g->rb.buf || g->rb.bufcurpos >= g->rb.bufsize) return 0;
    size_t n = g->rb.bufsize - g->rb.bufcurpos;
    if (n > room) n = room;
    std::memcpy(buffer, g->rb.buf + g->rb.bufcurpos, n);
    g->rb.bufcurpos += n;
    return n;
}

void setResponseBuffer(const std::string &text) {
    WriteBuffer &wb = globStuff.wb;
    if (wb.bufsize <= text.size()) {
        size_t newsize = wb.bufsize ? wb.bufsize : kFirstBufferSize;
        while (newsize <= text.size()) newsize += kGrowStep;
        wb.bufcurlen = 0;  // the old body is replaced, not kept
        if (!regrowResponseBuffer(wb, newsize)) responseBufferUnavailable();
    }
    std::memset(wb.buf.get(), 0, wb.bufsize);
    std::memcpy(wb.buf.get(), text.data(), text.size());
    wb.bufcurlen = text.size();
}

void setResponseBufferF(const char *format, ...) {
    std::string text;
    va_list ap;
    va_start(ap, format);
    node::strVappendf(text, format, ap);
    va_end(ap);
    setResponseBuffer(text);
}

std::string responseText() {
    const WriteBuffer &wb = globStuff.wb;
    return wb.buf ? std::string(wb.buf.get(), wb.bufcurlen) : std::string();
}
