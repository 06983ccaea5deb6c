// The PAM conversation: the one auto-answered password prompt, everything else relayed.
#pragma once

#include <security/pam_appl.h>

namespace qvoauth {

// Set once authentication and account checks passed: later messages are no longer relayed.
extern int already_success;
// Set once a password prompt was answered from the request.
extern int gbAutoAnsweredOnce;

int conversation(int num_msg, const struct pam_message **msg, struct pam_response **resp, void *appdataPtr);

// Whether a message is the password prompt described by PAMPasswordPrompt and bRegex.
bool isPasswordPrompt(const char *message);

}  // namespace qvoauth
