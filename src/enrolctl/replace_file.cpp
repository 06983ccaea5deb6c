#include "replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

ReplacementFile::~ReplacementFile() {
    if (fp_) std::fclose(fp_);
    if (!temp_.empty() && !committed_) unlink(temp_.c_str());
}

mode_t ReplacementFile::defaultMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool ReplacementFile::failed() {
    error_ = errno;
    return false;
}

bool ReplacementFile::open() {
    std::vector<char> name(path_.begin(), path_.end());
    const char suffix[] = ".XXXXXX";
    name.insert(name.end(), suffix, suffix + sizeof suffix);  // with the terminator
    // mkostemp creates the file for its owner only; the final mode is set before
    // anything is written.
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return failed();
    temp_ = name.data();
    if (fchmod(fd, mode_) != 0) {
        failed();
        close(fd);
        return false;
    }
    fp_ = fdopen(fd, "wb");
    if (!fp_) {
        failed();
        close(fd);
        return false;
    }
    return true;
}

bool ReplacementFile::finish() {
    bool ok = std::fflush(fp_) == 0 && !std::ferror(fp_) && fsync(fileno(fp_)) == 0;
    int e = ok ? 0 : errno;
    if (std::fclose(fp_) != 0 && ok) {
        ok = false;
        e = errno;
    }
    fp_ = nullptr;
    if (!ok) error_ = e;
    return ok;
}

bool ReplacementFile::commit() {
    if (rename(temp_.c_str(), path_.c_str()) != 0) return failed();
    committed_ = true;
    return true;
}
