// Owners for C handles: descriptors, stdio streams and malloc'ed memory.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "c_handle.h"

namespace node {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// The standard library's functions may not be named by address: plain wrappers stand in.
inline void closeFile(std::FILE *f) noexcept { std::fclose(f); }
inline void freeMemory(void *p) noexcept { std::free(p); }

using UniqueFile = CHandle<std::FILE, closeFile>;
template <typename T>
using UniqueMalloc = CHandle<T, freeMemory>;

}  // namespace node
