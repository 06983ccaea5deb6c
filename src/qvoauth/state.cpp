#include "state.h"

#include <cctype>
#include <climits>

namespace qvoauth {

int pm_socket = -1;
std::uint8_t pm_reqid[4] = {0, 0, 0, 0};
int trace_level = 1;
std::string szAuthLogFile;
char user[256];
char pass[256];
char XstartUserName[1024];
std::string ClientIPString;
std::string PAMPasswordPrompt;
int bRegex = 1;
int nDelayPamInfo = 0;
int uid = -1;
int gid = -1;
char pw_dir[256] = "/tmp";
char pw_shell[256] = "/bin/sh";
char Server_GroupName[32];
char kfil[1024];
bool kfilCreated = false;
char *Kerberos_Delegation_Ticket_Buffer = nullptr;
std::size_t Kerberos_Delegation_Ticket_Buffer_Len = 0;

int readDecimal(const char *s) {
    if (s == nullptr) return 0;
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    long long v = 0;
    // Saturate instead of overflowing on absurdly long digit runs.
    for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
        if (v <= INT_MAX) v = v * 10 + (*s - '0');
    }
    if (neg) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace qvoauth
