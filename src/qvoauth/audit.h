// The login outcome for the node's administrators: one authpriv syslog line per run that
// reached its method, in the form that log watchers know from remote-login daemons.
#pragma once

#include <string>

namespace qvoauth {

// "Accepted <method> login for <user> from <address>" or "Failed ...". Control characters of
// the user and the address are written as \xNN and each is cut to a bounded length, so that no
// peer can forge or flood lines. Never carries a password.
std::string audit_line(bool accepted, const char *method, const char *user_name, const std::string &address);

// Sends audit_line to the system log (facility authpriv).
void audit_outcome(bool accepted, const char *method, const char *user_name, const std::string &address);

}  // namespace qvoauth
