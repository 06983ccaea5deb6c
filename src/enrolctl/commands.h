// Entry points of the subcommands that the dispatcher calls.
//
// The server commands receive the arguments that follow the subcommand
// (program name and subcommand already dropped). Each returns the exit status.
#pragma once

#include <cstdio>

int cmd_checkuser(int argc, char **argv);  // argv[0] = user, argv[1] = path
int cmd_checkport(int argc, char **argv);  // argv[0] = port
int mkcert_makecert();

int cmd_registernode(int argc, char **argv);
int cmd_registerupdatenode(int argc, char **argv);
int cmd_checkregistered(int argc, char **argv);
int cmd_unregister(int argc, char **argv);
int cmd_curl_clone_buffer(int argc, char **argv);
int cmd_printserverversion(int argc, char **argv);

// The server session's credential stream (standard input unless a credential
// file replaced it) and the release of credentials read from the user.
void session_set_credential_stream(std::FILE *fp);
void session_cleanup_credentials();
