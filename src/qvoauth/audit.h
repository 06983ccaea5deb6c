// The login outcome for the node's administrators: one authpriv syslog line per run that
// reached its method, in the form that log watchers know from remote-login daemons.
#pragma once

#include <string>

namespace qvoauth {

// "Accepted <method> login for <user> from <address>" or "Failed ...". The backslash and every
// byte outside printable ASCII are written as \xNN, so that each line is one line and reads
// back unambiguously; each field is cut at 128 bytes, marked "[...]", so that no peer can
// forge or flood lines. Never carries a password.
std::string auditLine(bool accepted, const char *method, const char *user_name, const std::string &address);

// Called before the method runs: should the run end before auditOutcome (the dialogue broke
// off, or a bad prompt reply ended the process from inside the method), the exit still logs the
// failure, with " (dialogue ended)" after it. A correct password is thus never tried unseen.
void auditBegin(const char *method, const char *user_name, const std::string &address);

// Sends auditLine to the system log (facility authpriv); the run's one line.
void auditOutcome(bool accepted, const char *method, const char *user_name, const std::string &address);

}  // namespace qvoauth
