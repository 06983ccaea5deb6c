// Prompt reading and small text helpers.
#include <termios.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "startup.h"

node::UniqueMalloc<char[]> mygetline(std::FILE *fp, int bNoEcho) {
    constexpr std::size_t kStep = 80;
    std::size_t cap = kStep;
    node::UniqueMalloc<char[]> buf(static_cast<char *>(std::malloc(cap)));
    if (!buf) return buf;

    const int fd = fileno(fp);
    struct termios saved {};
    bool changed = false;
    if (bNoEcho && tcgetattr(fd, &saved) == 0) {
        struct termios noecho = saved;
        noecho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        changed = tcsetattr(fd, TCSAFLUSH, &noecho) == 0;
    }

    std::size_t len = 0;
    int c;
    while ((c = std::fgetc(fp)) != EOF && c != '\n') {
        if (len + 1 >= cap) {
            char *grown = static_cast<char *>(std::realloc(buf.get(), cap + kStep));
            if (!grown) {
                // A line cut short would be taken for the whole credential: the run ends here.
                buf.reset();
                if (changed) tcsetattr(fd, TCSAFLUSH, &saved);
                lm_log("[F]Error allocating memory in order to read parameter from stdin");
                std::exit(1);
            }
            (void)buf.release();  // realloc has taken the old block over
            buf.reset(grown);
            cap += kStep;
        }
        buf[len++] = static_cast<char>(c);
    }
    buf[len] = '\0';

    if (changed) tcsetattr(fd, TCSAFLUSH, &saved);
    return buf;
}

char *dupeaslowercase(const char *text) {
    char *copy = strdup(text);
    if (!copy) return nullptr;
    for (char *p = copy; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return copy;
}

const char *my_stristr(const char *str, const char *substr) {
    if (!str || !substr || !*str) return nullptr;
    const std::size_t n = std::strlen(substr);
    for (const char *p = str; *p; ++p) {
        if (strncasecmp(p, substr, n) == 0) return p;
    }
    return nullptr;
}
