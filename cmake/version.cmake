# The version for the package (its name, its changelog), read at configure time; the
# programs' own record is written at build time (version-data.cmake), so that it follows
# commits made since.
include(${CMAKE_CURRENT_LIST_DIR}/version-git.cmake)
node_git_version("${CMAKE_SOURCE_DIR}" NODE_BUILD_NUMBER NODE_REVISION)

# Platform package name: system and the architecture built for, named as the platform
# packages have always been named (x64, x86, arm64).
string(TOLOWER "${CMAKE_SYSTEM_NAME}" _sys)
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _cpu)
if(_cpu MATCHES "^(x86_64|amd64|x64)$")
  set(_cpu x64)
elseif(_cpu MATCHES "^i[3-6]86$")
  set(_cpu x86)
elseif(_cpu MATCHES "^(aarch64|arm64)$")
  set(_cpu arm64)
endif()
set(NODE_PLATFORM_PACKAGE "${_sys}-${_cpu}")
set(NODE_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${NODE_BUILD_NUMBER}")
set(_version_data ${CMAKE_BINARY_DIR}/generated/version_data.h)
add_custom_target(node_version_data
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DIN=${CMAKE_SOURCE_DIR}/src/common/version_data.h.in
          -DOUT=${_version_data} -DPROJECT_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
          -DPROJECT_VERSION_MINOR=${PROJECT_VERSION_MINOR} -DPROJECT_VERSION_PATCH=${PROJECT_VERSION_PATCH}
          -DNODE_PLATFORM_PACKAGE=${NODE_PLATFORM_PACKAGE} -P ${CMAKE_CURRENT_LIST_DIR}/version-data.cmake
  BYPRODUCTS ${_version_data}
  COMMENT "Version record"
  VERBATIM)
