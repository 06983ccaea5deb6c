#include "version.h"

#include "version_data.h"

namespace node {

namespace {
constexpr char kIdentPrefix[] = "QVO_VERSION_IDENT=";
constexpr char kIdent[] = "QVO_VERSION_IDENT=" NODE_VERSION_TEXT;
}  // namespace

const VersionRecord kVersion = {
    {NODE_VERSION_MAJOR, NODE_VERSION_MINOR, NODE_VERSION_PATCH, NODE_BUILD_NUMBER, NODE_VERSION_TEXT},
    {NODE_VERSION_MAJOR, NODE_VERSION_MINOR, NODE_VERSION_PATCH, NODE_BUILD_NUMBER, NODE_VERSION_TEXT},
    NODE_BUILD_NUMBER,
    NODE_BUILD_DATE,
    NODE_REVISION,
    NODE_PLATFORM_PACKAGE,
    kIdent,
};

const char *version_text() { return kVersion.ident + sizeof kIdentPrefix - 1; }

}  // namespace node
