# Produces the version record's build data: build number and revision from git,
# build date from the clock at configure time.
find_package(Git QUIET)
set(NODE_BUILD_NUMBER 0)
set(NODE_REVISION "00000000000")
if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-list --count HEAD
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                  OUTPUT_VARIABLE _count OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _count MATCHES "^[0-9]+$")
    set(NODE_BUILD_NUMBER ${_count})
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=11 HEAD
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                  OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _rev MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_rev}" 0 11 NODE_REVISION)
  endif()
endif()
string(TIMESTAMP NODE_BUILD_DATE "%Y-%m-%d %H:%M:%S" UTC)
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
configure_file("${CMAKE_SOURCE_DIR}/src/common/version_data.h.in"
               "${CMAKE_BINARY_DIR}/generated/version_data.h" @ONLY)
