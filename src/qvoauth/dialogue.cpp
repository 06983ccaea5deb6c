#include "dialogue.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "pmsg.h"
#include "state.h"
#include "trace.h"

namespace qvoauth {

namespace {

char cookie[32];

void sendAllOrExit(const void *data, std::size_t n) {
    if (pm_socket == -1) std::exit(1);
    const ssize_t s = ::send(pm_socket, data, n, MSG_NOSIGNAL);
    if (s < 0 || static_cast<std::size_t>(s) != n) std::exit(1);
}

void makeCookie() {
    std::random_device rd;
    const unsigned r = rd() % 65535;
    std::snprintf(cookie, sizeof cookie, "%04X%08X%04X", r, static_cast<unsigned>(std::time(nullptr)),
                  static_cast<unsigned>(::getpid()));
}

std::uint32_t len32(std::size_t n) { return static_cast<std::uint32_t>(n); }

}  // namespace

const char *auth_cookie() { return cookie; }

void send_pmsg_hdr(std::uint8_t opcode, std::uint32_t len) {
    node::pmsg_hdr h{{node::kPmsgMagic0, node::kPmsgReply}, opcode, 0, {}, len};
    std::memcpy(h.reqid, pm_reqid, sizeof h.reqid);
    std::array<std::uint8_t, node::kPmsgHdrSize> out{};
    node::pmsg_hdr_encode(h, out);
    sendAllOrExit(out.data(), out.size());
}

void send_pmsg_binary(const void *data, std::uint32_t len) {
    std::uint8_t n[4];
    node::put_be32(n, len);
    sendAllOrExit(n, sizeof n);
    if (len > 0) sendAllOrExit(data, len);
}

void send_pmsg_byte(std::uint8_t b) { sendAllOrExit(&b, 1); }

int reply_pm_failed(const char *fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    const std::size_t n = std::strlen(msg);
    send_pmsg_hdr(node::PM_AUTH_FAILED, len32(n + 17));
    send_pmsg_binary(msg, len32(n + 1));
    pm_socket = -1;
    return 0;
}

void reply_pm_success(const char *user_name, const char *xstartName, const char *blob, std::size_t blobLen) {
    char identity[1024];
    std::snprintf(identity, sizeof identity, "%s:%s:%d:%d:%s:%s:%s", user_name, xstartName, uid, gid, pw_dir,
                  pw_shell, Server_GroupName);
    const std::size_t n = std::strlen(identity);
    if (blob == nullptr) blobLen = 0;
    send_pmsg_hdr(node::PM_AUTH_SUCCESS, len32(n + blobLen + 21));
    send_pmsg_binary(identity, len32(n + 1));
    send_pmsg_binary(blob, len32(blobLen));
    pm_socket = -1;
}

void pm_send_prompt(PromptType type, const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    LogWriteWithTime("%s", text);
    if (cookie[0] == '\0') makeCookie();
    const std::size_t clen = std::strlen(cookie);
    const std::size_t tlen = std::strlen(text);
    send_pmsg_hdr(node::PM_AUTH_PROMPT, len32(clen + tlen + 23));
    send_pmsg_binary(cookie, len32(clen + 1));
    send_pmsg_byte(type);
    send_pmsg_binary(text, len32(tlen + 1));
}

ssize_t pmRecvBy(void *buf, std::size_t n, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        struct pollfd p {};
        p.fd = pm_socket;
        p.events = POLLIN;
        const int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (r < 0 && errno == EINTR) continue;
        break;  // readable, closed, or a failed wait: the receive tells which
    }
    errno = 0;
    // Never blocks: after a failed wait an empty socket gives EAGAIN instead of a hang.
    return ::recv(pm_socket, buf, n, MSG_DONTWAIT);
}

const char *checkPromptReplyHeader(const node::pmsg_hdr &h, std::size_t size) {
    if (h.magic[0] != node::kPmsgMagic0 || h.magic[1] != node::kPmsgRequest ||
        h.opcode != node::PM_AUTH_PROMPT_REPLY || h.len <= node::kPmsgHdrSize)
        return "Invalid prompt reply request received";
    const std::size_t n = h.len - node::kPmsgHdrSize;
    if (n < 10 || n > size) return "Possibly wrong prompt reply data";
    return nullptr;
}

bool takePromptReplyText(char *buf, std::size_t n, std::size_t size, const char *expected) {
    // Both texts are read as zero-terminated but never beyond the n bytes received.
    const char *end = buf + n;
    const char *c = buf + 4;
    const char *cEnd = static_cast<const char *>(std::memchr(c, '\0', static_cast<std::size_t>(end - c)));
    if (cEnd == nullptr) cEnd = end;
    const std::size_t clen = static_cast<std::size_t>(cEnd - c);
    if (clen != std::strlen(expected) || std::memcmp(c, expected, clen) != 0) return false;
    // The text follows the cookie's terminator and the text's length; offsets, not pointers,
    // since that start may lie past the data.
    const std::size_t t = static_cast<std::size_t>(cEnd - buf) + 1 + 4;
    std::size_t tlen = 0;
    if (t < n) {
        const char *tEnd = static_cast<const char *>(std::memchr(buf + t, '\0', n - t));
        tlen = tEnd ? static_cast<std::size_t>(tEnd - (buf + t)) : n - t;
        std::memmove(buf, buf + t, tlen);
    }
    std::memset(buf + tlen, 0, size - tlen);
    return true;
}

void pm_get_prompt_reply(char *buf, std::size_t size) {
    std::memset(buf, 0, size);
    const Clock::time_point deadline = Clock::now() + kPromptReplyTimeout;

    std::array<std::uint8_t, node::kPmsgHdrSize> raw{};
    if (pmRecvBy(raw.data(), raw.size(), deadline) != static_cast<ssize_t>(raw.size())) std::exit(1);
    const node::pmsg_hdr h = node::pmsg_hdr_decode(raw);
    if (const char *error = checkPromptReplyHeader(h, size)) {
        reply_pm_failed("%s", error);
        std::exit(1);
    }
    const std::size_t n = h.len - node::kPmsgHdrSize;
    const ssize_t got = pmRecvBy(buf, n, std::min(deadline, Clock::now() + kPromptReplyDataTimeout));
    if (got != static_cast<ssize_t>(n)) {
        const int err = errno;
        reply_pm_failed("Failed to receive prompt reply data. expected=%d, got=%d, errno=%d",
                        static_cast<int>(n), static_cast<int>(got), err);
        std::exit(1);
    }
    if (!takePromptReplyText(buf, n, size, cookie)) {
        reply_pm_failed("Received a prompt reply with a wrong cookie");
        std::exit(1);
    }
    std::memcpy(pm_reqid, h.reqid, sizeof pm_reqid);
}

}  // namespace qvoauth
