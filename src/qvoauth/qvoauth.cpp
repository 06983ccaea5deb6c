#include "qvoauth.h"

#include <cstdio>

#include "version.h"

int qvoauth_main(int argc, char **) {
    if (argc > 1) {
        std::printf("%-10sVersion %s\n", "qvoauth", node::version_text());
        return 0;
    }
    std::fprintf(stderr, "qvoauth: authentication is not available in this build\n");
    return 1;
}
