// The authentication methods: each returns nonzero when the user is authenticated and allowed in.
#pragma once

namespace qvoauth {

int native_auth();
int pam_auth();

// Replaces forwho's password in the shadow file with the hash of towhat; 1 when replaced.
int update_shadow(const char *forwho, const char *towhat);

}  // namespace qvoauth
