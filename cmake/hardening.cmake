# Hardening of release builds: the compiler and linker flags Debian's dpkg-buildflags gives
# with DEB_BUILD_MAINT_OPTIONS=hardening=+all (stack protector, _FORTIFY_SOURCE=2, format
# checks, relro and immediate binding), plus PIE and the branch and stack-clash protection
# that newer dpkg-buildflags add to the same set. Debug and sanitizer builds are left alone:
# _FORTIFY_SOURCE needs optimisation and hides faults from AddressSanitizer.
option(NODE_HARDEN "Harden release builds (stack protector, fortify, relro/now, PIE, CET)" ON)

set(_node_release_types Release RelWithDebInfo MinSizeRel)
if(NOT NODE_HARDEN OR NODE_SANITIZE OR NODE_FUZZ OR NOT CMAKE_BUILD_TYPE IN_LIST _node_release_types)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# Flags of one dpkg-buildflags variable as a list, without the optimisation and debug flags:
# the build type chooses those.
function(_node_buildflags var out)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          "${NODE_DPKG_BUILDFLAGS}" --get ${var}
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                  OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${var} failed")
  endif()
  separate_arguments(_flags UNIX_COMMAND "${_flags}")
  list(FILTER _flags EXCLUDE REGEX "^-(g[0-9]*|O[0-9sgz]?)$")
  set(${out} ${_flags} PARENT_SCOPE)
endfunction()

find_program(NODE_DPKG_BUILDFLAGS dpkg-buildflags)
if(NODE_DPKG_BUILDFLAGS)
  _node_buildflags(CPPFLAGS _cppflags)
  _node_buildflags(CXXFLAGS _cxxflags)
  _node_buildflags(LDFLAGS _ldflags)
else()
  # What dpkg-buildflags gives on Debian 12, for machines without dpkg-dev.
  message(WARNING "dpkg-buildflags not found: using Debian 12's hardening flags")
  set(_cppflags -Wdate-time -D_FORTIFY_SOURCE=2)
  set(_cxxflags -fstack-protector-strong -Wformat -Werror=format-security)
  set(_ldflags -Wl,-z,relro -Wl,-z,now)
endif()

foreach(_extra -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
  string(MAKE_C_IDENTIFIER "NODE_HAS${_extra}" _have)
  check_cxx_compiler_flag(${_extra} ${_have})
  if(${_have})
    list(APPEND _cxxflags ${_extra})
  endif()
endforeach()

# The sources are C++ only; CFLAGS and CXXFLAGS are the same set.
add_compile_options(${_cppflags} ${_cxxflags})
add_link_options(${_ldflags})

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

message(STATUS "Hardened release build: ${_cppflags} ${_cxxflags} ${_ldflags} PIE")
