# Included by cpack (CPACK_PROJECT_CONFIG_FILE): the package's Depends, the relations stated
# in package.cmake and those dpkg-shlibdeps finds for the programs. It runs where package.cmake
# wrote a debian/control holding the build dependencies that raise a library's minimum.
file(STRINGS "${CPACK_NODE_SHLIBDEPS_DIR}/programs" _programs)
execute_process(COMMAND dpkg-shlibdeps -O ${_programs}
                WORKING_DIRECTORY "${CPACK_NODE_SHLIBDEPS_DIR}"
                RESULT_VARIABLE _status OUTPUT_VARIABLE _substvars ERROR_VARIABLE _errors)
if(NOT _status EQUAL 0 OR NOT _substvars MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps ${_programs}: ${_errors}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_NODE_DEPENDS}, ${CMAKE_MATCH_1}")
