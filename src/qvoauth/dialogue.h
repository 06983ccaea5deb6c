// Messages to and from the Proxy Manager: final replies, prompts and prompt replies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "pmsg.h"

namespace qvoauth {

enum PromptType : std::uint8_t {
    PM_PROMPT_ECHO_ON = 1,
    PM_PROMPT_ECHO_OFF = 2,
    PM_PROMPT_INFO = 3,
    PM_PROMPT_ERROR = 4,
    PM_PROMPT_TRACE = 5,
};

// Send primitives: a short or failed send, or a send after the final reply, ends the process (1).
void send_pmsg_hdr(std::uint8_t opcode, std::uint32_t len);
void send_pmsg_binary(const void *data, std::uint32_t len);
void send_pmsg_byte(std::uint8_t b);

// Sends the failure reply with the formatted message (at most 511 bytes); returns 0.
int reply_pm_failed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Sends the success reply with the identity string and the credential blob (may be empty).
void reply_pm_success(const char *user_name, const char *xstartName, const char *blob, std::size_t blobLen);

// Sends a prompt of the given type with the formatted text; the text also goes to the auth log.
void pm_send_prompt(PromptType type, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

using Clock = std::chrono::steady_clock;

// The whole of a prompt reply must come within this time of its prompt (the user is typing)...
inline constexpr std::chrono::seconds kPromptReplyTimeout{300};
// ...and its data within this time of its header, which the Proxy Manager writes with it.
inline constexpr std::chrono::seconds kPromptReplyDataTimeout{30};

// One receive from pm_socket once it is readable, no later than deadline. A peer that stays
// open and sends nothing fails with -1 and ETIMEDOUT instead of holding a root process for ever.
ssize_t pmRecvBy(void *buf, std::size_t n, Clock::time_point deadline);

// Waits for one prompt reply and leaves its text, terminated, at buf[0]. Returns only on
// success; every failure ends the process with status 1.
void pm_get_prompt_reply(char *buf, std::size_t size);

// The checks of pm_get_prompt_reply that read no socket.
// Null when header h announces prompt reply data that fits a buffer of size bytes, else the
// text of the failure reply.
const char *checkPromptReplyHeader(const node::pmsg_hdr &h, std::size_t size);
// Takes the answer out of the n data bytes (10 <= n <= size) of a prompt reply at buf (a
// length, the cookie, a length, the text): leaves the text, terminated, at buf[0] and zeroes
// the rest of the size bytes. False, with buf untouched, when the cookie is not expected.
bool takePromptReplyText(char *buf, std::size_t n, std::size_t size, const char *expected);

// The cookie of this run, empty until the first prompt.
const char *auth_cookie();

}  // namespace qvoauth
