// File copy and delete used for credential cache hand-over.
#pragma once

namespace node {

// Copies src to a file created new at dst (never an existing file or link there), with src's
// permission bits limited to the owner. Returns 1 when the whole content was copied; 0 when
// either file could not be opened or a read or write error stopped the copy, in which case the
// partial copy is removed.
int copyFileByName(const char *src, const char *dst);

// Removes path; returns 1 when it was removed, 0 otherwise.
int deleteFile(const char *path);

}  // namespace node
