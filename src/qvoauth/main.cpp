#include "qvoauth.h"

int main(int argc, char **argv) { return qvoauthMain(argc, argv); }
