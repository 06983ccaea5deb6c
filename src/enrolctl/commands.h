// Entry points of the subcommands that the dispatcher calls.
//
// The server commands receive the arguments that follow the subcommand
// (program name and subcommand already dropped). Each returns the exit status.
#pragma once

#include <cstdio>

int cmdCheckuser(int argc, char **argv);  // argv[0] = user, argv[1] = path
int cmdCheckport(int argc, char **argv);  // argv[0] = port
int mkcert_makecert();

int cmdRegisternode(int argc, char **argv);
int cmdRegisterupdatenode(int argc, char **argv);
int cmdCheckregistered(int argc, char **argv);
int cmdUnregister(int argc, char **argv);
int cmdCurlCloneBuffer(int argc, char **argv);
int cmdPrintserverversion(int argc, char **argv);

// The server session's credential stream (standard input unless a credential
// file replaced it) and the release of credentials read from the user.
void sessionSetCredentialStream(std::FILE *fp);
void sessionCleanupCredentials();
