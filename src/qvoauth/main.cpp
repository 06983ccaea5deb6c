#include "qvoauth.h"

int main(int argc, char **argv) { return qvoauth_main(argc, argv); }
