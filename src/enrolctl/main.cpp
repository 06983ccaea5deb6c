#include "startup.h"

int main(int argc, char **argv) { return enrolctlMain(argc, argv); }
