// Local checks an installer runs before configuring a node: can a user work
// in the session area, and is a TCP port free.
#pragma once

#include <sys/types.h>

// Who the process is. Starts zeroed; freeCurUser releases the names.
struct curUser {
    char *r_username;  // real user's name, or its id in decimal
    char *e_username;  // effective user's name, or its id in decimal
    uid_t e_uid;
    uid_t r_uid;
};

void getCurUser(curUser *result);
void freeCurUser(curUser *pcUser);
// 0 when the process now runs as uid/gid with username's groups; -1 (errno set) otherwise.
int switch_user(const char *username, uid_t uid, gid_t gid);

// checkuser: argv[0] = user, argv[1] = path. Returns the exit status.
int pm_check_effectiveuser(int argc, char **argv);

// 0 for a valid port text, 1 (after the invalid-port line) otherwise.
int check_port(const char *tcp_port_str);
// 0 when the port can be bound now, 5 when it cannot, 1 for an empty text.
int check_port_in_use(const char *tcp_port_str);
