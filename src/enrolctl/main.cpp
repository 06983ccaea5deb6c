#include "startup.h"

int main(int argc, char **argv) { return enrolctl_main(argc, argv); }
