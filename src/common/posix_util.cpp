#include "posix_util.h"

#include <cstdlib>

namespace node {

void FreeDeleter::operator()(void *p) const { std::free(p); }

}  // namespace node
