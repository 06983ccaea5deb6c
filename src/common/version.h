// The build's version record, shared by the node programs.
#pragma once

namespace node {

struct VersionNumbers {
    int major;
    int minor;
    int beta;
    int update;
    const char *text;  // "major.minor.beta.update"
};

struct VersionRecord {
    VersionNumbers product;
    VersionNumbers file;
    int build_number;
    const char *build_date;
    const char *revision;  // 11 hexadecimal digits
    const char *platformPackage;
    const char *ident;  // "QVO_VERSION_IDENT=" + file version text
};

extern const VersionRecord kVersion;

// The ident string without its "QVO_VERSION_IDENT=" prefix.
const char *version_text();

}  // namespace node
