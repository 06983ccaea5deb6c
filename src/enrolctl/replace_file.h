// A file written beside its final name and put in place by rename, so that
// readers see either the old content or the complete new one, and a file that
// replaces another never inherits its permissions or its open readers.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

class ReplacementFile {
public:
    ReplacementFile(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;
    ~ReplacementFile();

    // The mode an ordinary new file gets under the process's umask.
    static mode_t defaultMode();

    bool open();  // creates the hidden file, mode set before any byte
    std::FILE *stream() const { return fp_; }
    bool finish();                        // flushes to disk and closes
    bool commit();                        // renames over the final name
    int error() const { return error_; }  // errno of the failed step

private:
    bool failed();

    std::string path_;
    std::string temp_;
    mode_t mode_;
    std::FILE *fp_ = nullptr;
    bool committed_ = false;
    int error_ = 0;
};
