#include "pam_conversation.h"

#include <regex.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dialogue.h"
#include "state.h"
#include "trace.h"

namespace qvoauth {

int already_success = 0;
int gbAutoAnsweredOnce = 0;

namespace {

constexpr const char *kMarkers[] = {
    "vastel-connection-node :", "vastel-connection-node:", "vastel-connection-node"};

// The prompt reply buffer holds answers to questions, passwords among them.
struct ReplyBuffer {
    char data[512];
    ~ReplyBuffer() { ::explicit_bzero(data, sizeof data); }
};

bool matchesLiteralSuffix(const char *message) {
    std::size_t n = std::strlen(message);
    while (n > 0 && std::isspace(static_cast<unsigned char>(message[n - 1]))) --n;
    const std::size_t p = PAMPasswordPrompt.size();
    return n > 0 && n >= p && std::memcmp(message + n - p, PAMPasswordPrompt.data(), p) == 0;
}

bool matchesRegex(const char *message) {
    regex_t re;
    const int rc = ::regcomp(&re, PAMPasswordPrompt.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB);
    if (rc != 0) {
        trace(2, "ComparePassword failed to regcomp , regcomp-error : %d", rc);
        return false;
    }
    const bool hit = ::regexec(&re, message, 0, nullptr, 0) == 0;
    ::regfree(&re);
    return hit;
}

// The text without the service-name marker, at the first form that occurs.
std::string withoutMarker(const char *text) {
    const std::string s(text);
    for (const char *m : kMarkers) {
        if (const auto at = s.find(m); at != std::string::npos)
            return s.substr(0, at) + s.substr(at + std::strlen(m));
    }
    return s;
}

PromptType promptTypeOf(int style) {
    switch (style) {
        case PAM_PROMPT_ECHO_OFF: return PM_PROMPT_ECHO_OFF;
        case PAM_PROMPT_ECHO_ON: return PM_PROMPT_ECHO_ON;
        case PAM_ERROR_MSG: return PM_PROMPT_ERROR;
        default: return PM_PROMPT_INFO;
    }
}

void release(struct pam_response *r, int count) {
    for (int i = 0; i < count; ++i) {
        if (r[i].resp != nullptr) {
            ::explicit_bzero(r[i].resp, std::strlen(r[i].resp));
            std::free(r[i].resp);
        }
    }
    std::free(r);
}

}  // namespace

bool isPasswordPrompt(const char *message) {
    if (message == nullptr) {
        trace(9, "Not comparing NULL PasswordPrompt");
        return false;
    }
    trace(9, "Compare PasswordPrompt: %s , Prompt: %s", PAMPasswordPrompt.c_str(), message);
    return bRegex != 0 ? matchesRegex(message) : matchesLiteralSuffix(message);
}

namespace {

// Whether a message goes on to be relayed: not the password prompt, answered once from the
// request, nor anything once the checks have passed. A password prompt whose answer could
// not be copied goes straight on to be relayed, as any message.
bool toRelay(const char *text, struct pam_response &reply) {
    if (gbAutoAnsweredOnce == 0 && isPasswordPrompt(text)) {
        reply.resp = ::strdup(pass);
        if (reply.resp != nullptr) {
            trace(2, "Auto-Answering to the password prompt: \"%s\"", PAMPasswordPrompt.c_str());
            gbAutoAnsweredOnce = 1;
            return false;
        }
        trace(1, "Out of Memory");
        return true;
    }
    if (already_success) return false;
    trace(9, "Not Auto-Answering %s", text ? text : "(null)");
    return true;
}

enum class Relay { Send, Skip, Abort };

// What a message of this style and text allows. An empty error message is the login block
// of /etc/nologin: the PM is told so, and the conversation ends.
Relay checkMessage(int style, const char *text) {
    switch (style) {
        case PAM_PROMPT_ECHO_OFF:
        case PAM_PROMPT_ECHO_ON:
        case PAM_TEXT_INFO:
            if (text == nullptr) {
                trace(9, "Skipping NULL message of type %d", promptTypeOf(style));
                return Relay::Skip;
            }
            return Relay::Send;
        case PAM_ERROR_MSG:
            if (text == nullptr || *text == '\0') {
                pm_send_prompt(PM_PROMPT_ERROR, "User login is blocked (check your /etc/nologin).");
                trace(1, "%d %s", PM_PROMPT_ERROR,
                      "Unknown (empty) PAM error message (check your /etc/nologin) ");
                return Relay::Abort;
            }
            return Relay::Send;
        default: trace(1, "Unrecognized PAM message: %d", style); return Relay::Abort;
    }
}

// Sends the message to the PM. A prompt's answer becomes the reply (none when empty); an
// information message is held for nDelayPamInfo seconds. False when the answer could not be
// kept.
bool relay(int style, const char *text, struct pam_response &reply) {
    const std::string shown = withoutMarker(text);
    pm_send_prompt(promptTypeOf(style), "%s", shown.c_str());
    if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
        ReplyBuffer answer;
        pm_get_prompt_reply(answer.data, sizeof answer.data);
        if (answer.data[0] == '\0') return true;
        reply.resp = ::strdup(answer.data);
        if (reply.resp != nullptr) return true;
        trace(1, "Out of Memory");
        return false;
    }
    if (style == PAM_TEXT_INFO && nDelayPamInfo > 0) ::sleep(static_cast<unsigned>(nDelayPamInfo));
    return true;
}

// One message and its reply; false when the conversation must end.
bool converse(const struct pam_message &m, struct pam_response &reply) {
    if (!toRelay(m.msg, reply)) return true;
    switch (checkMessage(m.msg_style, m.msg)) {
        case Relay::Send: return relay(m.msg_style, m.msg, reply);
        case Relay::Skip: return true;
        case Relay::Abort: return false;
    }
    return false;
}

// Frees the replies given so far (the first count) and tells PAM the conversation failed.
int aborted(struct pam_response **resp, int count) {
    release(*resp, count);
    *resp = nullptr;
    trace(9, "Conversation Aborted");
    return PAM_CONV_ERR;
}

}  // namespace

int conversation(int num_msg, const struct pam_message **msg, struct pam_response **resp, void *) {
    trace(9, "Beginning Conversation");
    if (num_msg <= 0 || resp == nullptr) return PAM_CONV_ERR;
    auto *replies = static_cast<struct pam_response *>(
        std::calloc(static_cast<std::size_t>(num_msg), sizeof(struct pam_response)));
    if (replies == nullptr) {
        trace(1, "Out of Memory");
        return PAM_CONV_ERR;
    }
    *resp = replies;
    for (int i = 0; i < num_msg; ++i)
        if (!converse(*msg[i], replies[i])) return aborted(resp, i);
    trace(9, "Conversation Successful");
    return PAM_SUCCESS;
}

}  // namespace qvoauth
