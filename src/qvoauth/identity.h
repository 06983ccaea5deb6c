// The local identity for the X session and the credential blob of the success reply.
#pragma once

#include <cstddef>

namespace qvoauth {

// Resolves name to a local account: the name itself, its short form (DOMAIN\name, name@domain),
// then the fallbacks "vididurodi" and "nobody" (which replace the name). Ids, home and shell
// come from the account found; with none they are left as they were.
void getUidGid(char *name, std::size_t nameSize, int *uidOut, int *gidOut, char *home, std::size_t homeSize,
               char *shell, std::size_t shellSize);

// Turns the file at path into the base64 credential blob (with its zero byte counted) and
// deletes the file.
void ReadKerberosFile(const char *path);

// Releases the blob.
void freeKerberosBlob();

}  // namespace qvoauth
