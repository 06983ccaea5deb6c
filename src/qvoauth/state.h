// Process-wide state of one authenticator run, set up during start-up.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qvoauth {

extern int pm_socket;
extern std::uint8_t pm_reqid[4];
extern int trace_level;
extern std::string szAuthLogFile;
extern char user[256];
extern char pass[256];
extern char XstartUserName[1024];
extern std::string ClientIPString;
extern std::string PAMPasswordPrompt;
extern int bRegex;
extern int nDelayPamInfo;
extern int uid;
extern int gid;
extern char pw_dir[256];
extern char pw_shell[256];
extern char Server_GroupName[32];
extern char kfil[1024];
// Set once this run has itself created the credential cache copy at kfil.
extern bool kfilCreated;
extern char *Kerberos_Delegation_Ticket_Buffer;
extern std::size_t Kerberos_Delegation_Ticket_Buffer_Len;

// Copies src into a fixed-size field, cut to the field's size less one, always terminated.
template <std::size_t N>
void copyField(char (&dst)[N], const char *src) {
    std::strncpy(dst, src ? src : "", N - 1);
    dst[N - 1] = '\0';
}

// Reads a decimal integer the way atoi does (blanks, optional sign, digits); no digits give 0.
int readDecimal(const char *s);

}  // namespace qvoauth
