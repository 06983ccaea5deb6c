# Run by the build (cmake -P), not at configure time, so that the version record follows
# the commits made since: writes OUT from IN with the build number, the revision and the
# build date. The date is SOURCE_DATE_EPOCH's when that is set (string(TIMESTAMP) honours
# it), so two builds of one commit are byte-identical. OUT is rewritten only when its text
# changes. Needs SRC, IN, OUT, PROJECT_VERSION_MAJOR/MINOR/PATCH and NODE_PLATFORM_PACKAGE.
include(${CMAKE_CURRENT_LIST_DIR}/version-git.cmake)
node_git_version("${SRC}" NODE_BUILD_NUMBER NODE_REVISION)
string(TIMESTAMP NODE_BUILD_DATE "%Y-%m-%d %H:%M:%S" UTC)
set(NODE_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${NODE_BUILD_NUMBER}")
configure_file("${IN}" "${OUT}" @ONLY)
