// The authenticator: one login per run on the socket the Proxy Manager hands over.
#pragma once

// The whole program; returns the exit status.
int qvoauthMain(int argc, char **argv);
