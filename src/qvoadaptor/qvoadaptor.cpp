// Placeholder until start-up is built.
#include "qvoadaptor.h"

#include <cstdio>

#include "version.h"

int qvoadaptor_main(int, char **) {
    std::printf("Vastel Drovik Web Adaptor Version %s (%s)\n", node::version_text(), node::kVersion.build_date);
    return 0;
}
