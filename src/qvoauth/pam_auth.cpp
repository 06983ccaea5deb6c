#include "methods.h"

namespace qvoauth {

// PAM is not available in this build yet: the method refuses every login.
int pam_auth() { return 0; }

}  // namespace qvoauth
