/*
 * Program entry: passes the arguments to qvoadaptor_main and returns its exit status.
 */
#include "qvoadaptor.h"

int main(int argc, char **argv) { return qvoadaptor_main(argc, argv); }
