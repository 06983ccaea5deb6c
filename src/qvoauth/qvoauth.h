// The authenticator: one login per run on the socket the Proxy Manager hands over.
#pragma once

// The whole program; returns the exit status.
int qvoauth_main(int argc, char **argv);
