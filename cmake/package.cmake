# What an installed node holds, and the Debian package made of it (`make package`).
#
# Layout:
#   /opt/vastel-connection-node/              the installation directory (VAROR_HOME):
#                                             the three programs
#   /opt/vastel-connection-node/runtime       a link to /var/opt/vastel-connection-node/runtime,
#                                             the tree the programs write at run time
#   /usr/sbin/<program>                       wrappers that set VAROR_HOME when it is unset
#   /etc/pam.d/vastel-connection-node         the Authenticator's PAM service (a conffile)
#   /usr/lib/tmpfiles.d/                      ages the adaptor's logs
#   /usr/share/man/man8/, /usr/share/doc/     manual pages, example systemd unit, Prometheus
#                                             alert rules and Grafana dashboard
#
# /opt and /var/opt themselves are the system's: the package does not list them
# (package-finish.cmake), so that dpkg never removes them.
#
# Install destinations are relative to the prefix, which is / unless chosen otherwise, so
# `cmake --install build` installs the node and `--prefix DIR` stages it under DIR.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Install prefix" FORCE)
endif()

set(NODE_PACKAGE vastel-connection-node)
set(NODE_HOME /opt/${NODE_PACKAGE})
set(NODE_STATE /var/opt/${NODE_PACKAGE})
set(NODE_PROGRAMS enrolctl qvoauth qvoadaptor)
set(NODE_PACKAGE_MAINTAINER "Vastel Connection Node Team <node-team@vastel.example>"
    CACHE STRING "Maintainer named in the package")
set(_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_out})

# Programs and their wrappers.
install(TARGETS ${NODE_PROGRAMS} RUNTIME DESTINATION opt/${NODE_PACKAGE})
foreach(PROGRAM ${NODE_PROGRAMS})
  configure_file(${_pkg}/wrapper.in ${_out}/sbin/${PROGRAM} @ONLY)
  install(PROGRAMS ${_out}/sbin/${PROGRAM} DESTINATION usr/sbin)
endforeach()

# The run-time tree lives where the file system hierarchy keeps variable state; the link
# keeps the programs' own paths (<home>/runtime/...) working unchanged.
file(CREATE_LINK ${NODE_STATE}/runtime ${_out}/runtime SYMBOLIC)
install(FILES ${_out}/runtime DESTINATION opt/${NODE_PACKAGE})
# Modes: the key directory is the owner's alone; the logs, which record browsers' addresses,
# are root's and (given by the package's postinst) the adm group's; users make their session
# directories in sessions (what `enrolctl checkuser` probes), which is sticky like /tmp.
set(_dirs keys:0700 logs:0750 sessions:1777 vored:0755 packages:0755 qvoadaptor:0755
          qvoadaptor/download:0755)
install(CODE "
  set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/var/opt/${NODE_PACKAGE}/runtime\")
  file(MAKE_DIRECTORY \"\${_root}\")
  foreach(_entry ${_dirs})
    string(REPLACE \":\" \";\" _entry \"\${_entry}\")
    list(GET _entry 0 _dir)
    list(GET _entry 1 _mode)
    file(MAKE_DIRECTORY \"\${_root}/\${_dir}\")
    execute_process(COMMAND chmod \${_mode} \"\${_root}/\${_dir}\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  execute_process(COMMAND chmod 0755 \"\${_root}\" \"\${_root}/..\" COMMAND_ERROR_IS_FATAL ANY)
")

install(FILES ${_pkg}/pam.${NODE_PACKAGE} DESTINATION etc/pam.d RENAME ${NODE_PACKAGE})
install(FILES ${_pkg}/tmpfiles.conf DESTINATION usr/lib/tmpfiles.d RENAME ${NODE_PACKAGE}.conf)

# Documentation: manual pages from their scdoc sources, the Debian changelog and
# copyright, the example unit. Their dates are the commit's, so that a build of one
# commit gives the same files.
string(TIMESTAMP NODE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP _doc_epoch "%s" UTC)
if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                  OUTPUT_VARIABLE _commit_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_commit_epoch MATCHES "^[0-9]+$")
    set(_doc_epoch ${_commit_epoch})
    execute_process(COMMAND date -u -d "@${_doc_epoch}" "+%a, %d %b %Y %H:%M:%S +0000"
                    OUTPUT_VARIABLE NODE_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
find_program(NODE_SCDOC scdoc)
find_program(NODE_GZIP gzip REQUIRED)
set(_docs)
if(NODE_SCDOC)
  set(NODE_VERSION ${NODE_VERSION_TEXT})
  foreach(PROGRAM ${NODE_PROGRAMS})
    set(_page ${_out}/man/${PROGRAM}.8)
    configure_file(${_pkg}/${PROGRAM}.8.scd ${_page}.scd @ONLY)
    add_custom_command(
      OUTPUT ${_page} ${_page}.gz
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${_doc_epoch}
              sh -c "\"$0\" < \"$1.scd\" > \"$1\"" ${NODE_SCDOC} ${_page}
      COMMAND sh -c "\"$0\" -9n < \"$1\" > \"$1.gz\"" ${NODE_GZIP} ${_page}
      DEPENDS ${_page}.scd
      COMMENT "Manual page ${PROGRAM}(8)"
      VERBATIM)
    list(APPEND _docs ${_page}.gz)
    install(FILES ${_page}.gz DESTINATION usr/share/man/man8)
  endforeach()
else()
  message(WARNING "scdoc not found: no manual pages (scripts/install-deps installs it)")
endif()

configure_file(${_pkg}/changelog.in ${_out}/changelog @ONLY)
add_custom_command(
  OUTPUT ${_out}/changelog.gz
  COMMAND sh -c "\"$0\" -9n < \"$1\" > \"$1.gz\"" ${NODE_GZIP} ${_out}/changelog
  DEPENDS ${_out}/changelog
  VERBATIM)
list(APPEND _docs ${_out}/changelog.gz)
add_custom_target(node_docs ALL DEPENDS ${_docs})

set(_doc usr/share/doc/${NODE_PACKAGE})
install(FILES ${_pkg}/copyright ${_out}/changelog.gz DESTINATION ${_doc})
install(FILES ${_pkg}/vastel-qvoadaptor.service ${_pkg}/examples/qvoadaptor-alerts.yml
              ${_pkg}/examples/qvoadaptor-dashboard.json DESTINATION ${_doc}/examples)
install(FILES ${_pkg}/lintian-overrides DESTINATION usr/share/lintian/overrides RENAME ${NODE_PACKAGE})

# The package: CPack's DEB generator, so that name, version and architecture come from
# this build. Stripped programs; their debug symbols go to a separate -dbgsym package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${NODE_PACKAGE})
set(CPACK_PACKAGE_VERSION ${NODE_VERSION_TEXT})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGE_CONTACT "${NODE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote-desktop connection node programs")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The programs that run beside the Proxy Manager on a connection node of the
remote-desktop service: enrolctl registers the node with the site's Server and
makes its TLS key and certificate, qvoauth authenticates each login through PAM
or the shadow file, and qvoadaptor serves browser clients over HTTPS and
WebSocket.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
# Depends: dpkg-shlibdeps, run by package-depends.cmake, finds each library the programs link
# and the version that has every symbol they use. What the symbols cannot show is stated here:
# - libcurl passes options through one function; CURLOPT_REDIR_PROTOCOLS_STR is new in 7.85.0.
#   Stated as the development package's minimum, which the library's symbols file names for
#   this (Build-Depends-Package), so that dpkg-shlibdeps raises the library's to it.
# - PAM is opened at run time: 0.99.7.1 has every function qvoauth looks up.
# - The PAM service file includes the common-* stacks, which every libpam-runtime has, and
#   they name modules of libpam-modules.
set(NODE_BUILD_DEPENDS "libcurl4-openssl-dev (>= 7.85.0)")
file(CONFIGURE OUTPUT ${_out}/shlibdeps/debian/control
     CONTENT "Source: ${NODE_PACKAGE}\nBuild-Depends: ${NODE_BUILD_DEPENDS}\n")
file(GENERATE OUTPUT ${_out}/shlibdeps/programs
     CONTENT "$<TARGET_FILE:enrolctl>\n$<TARGET_FILE:qvoauth>\n$<TARGET_FILE:qvoadaptor>\n")
set(CPACK_NODE_SHLIBDEPS_DIR ${_out}/shlibdeps)
set(CPACK_NODE_DEPENDS "libpam0g (>= 0.99.7.1), libpam-runtime, libpam-modules")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package-depends.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_pkg}/conffiles ${_pkg}/postinst ${_pkg}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package-finish.cmake)
include(CPack)
