// The native method: the user's password checked against the shadow file, with expiry and the
// forced change of an aged password.
#include <crypt.h>
#include <shadow.h>

#include <cstring>
#include <ctime>
#include <string>

#include "dialogue.h"
#include "methods.h"
#include "state.h"
#include "trace.h"

namespace qvoauth {

namespace {

// The algorithm prefix of a stored hash ("$6$", "$y$" ...), for the trace only.
void encryptionMethod(const char *hash, char (&out)[16]) {
    copyField(out, "$1$");
    if (hash == nullptr || hash[0] != '$') return;
    std::size_t n = 1;
    while (n < 14 && hash[n] != '\0') {
        if (hash[n++] == '$') break;
    }
    std::memcpy(out, hash, n);
    out[n] = '\0';
}

// Reply buffers hold new passwords: wipe them whatever way the method leaves.
struct SecretBuffer {
    char data[1024];
    ~SecretBuffer() { ::explicit_bzero(data, sizeof data); }
};

}  // namespace

int native_auth() {
    const long today = static_cast<long>(std::time(nullptr) / 86400);
    const struct spwd *sp = ::getspnam(user);
    if (sp == nullptr) {
        trace(2, "User %s not found", user);
        return 0;
    }
    const bool hasHash = sp->sp_pwdp != nullptr;
    const std::string hash = hasHash ? sp->sp_pwdp : "";
    const long lastchg = sp->sp_lstchg;
    const long maxdays = sp->sp_max;
    const long expire = sp->sp_expire;

    char EncryptionMethod[16];
    encryptionMethod(hash.c_str(), EncryptionMethod);
    trace(9, "Encryption method: %s", EncryptionMethod);

    const bool aged = lastchg == 0 || (maxdays != -1 && lastchg + maxdays <= today);

    if (expire != -1 && today > expire) {
        pm_send_prompt(PM_PROMPT_ERROR, "your account has expired; please contact your system administrator");
        trace(2, "User %s account is disabled.", user);
        SecretBuffer ignored;
        pm_get_prompt_reply(ignored.data, sizeof ignored.data);
        return 0;
    }

    if (!hasHash) return 0;
    const char *computed = ::crypt(pass, hash.c_str());
    if (computed == nullptr || computed[0] == '*') {
        trace(2, "User %s: unable to verify password", user);
        return 0;
    }
    if (hash != computed) {
        trace(2, "User %s: invalid password", user);
        return 0;
    }
    if (!aged) return 1;

    SecretBuffer first;
    pm_send_prompt(
        PM_PROMPT_ECHO_OFF,
        "You are required to change your password immediately (password aged)\n Enter new password for %s",
        user);
    pm_get_prompt_reply(first.data, sizeof first.data);
    if (first.data[0] == '\0') return 1;

    SecretBuffer second;
    pm_send_prompt(PM_PROMPT_ECHO_OFF, "Retype new password for %s", user);
    pm_get_prompt_reply(second.data, sizeof second.data);
    if (second.data[0] == '\0' || std::strcmp(first.data, second.data) != 0) {
        pm_send_prompt(PM_PROMPT_ERROR, "Sorry, passwords do not match.");
        return 0;
    }
    // A failed update does not stop the login: the old password simply stays valid.
    update_shadow(user, first.data);
    return 1;
}

}  // namespace qvoauth
