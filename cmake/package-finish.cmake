# Run by cpack on the packages it has just made (CPACK_POST_BUILD_SCRIPTS), before it moves
# them to the package directory: what CPack's DEB generator cannot be told to do.
#
# The node's package: its data leaves out /opt and /var/opt. They are the system's (base-files
# makes them); listed as the package's, dpkg would remove them on purge when empty.
#
# The debug-symbols package: rebuilt with dpkg-deb, with the md5sums of its own files (CPack
# writes build-tree paths there, so nothing could be verified) and, as Debian's debug packages
# have, its documentation directory as a link to that of the node package (on which CPack
# makes it depend).
foreach(_tool ar tar gzip dpkg-deb)
  find_program(_found_${_tool} ${_tool} REQUIRED)
endforeach()

function(_run dir)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${dir}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()

function(_without_add_on_roots deb)
  set(_work "${deb}.finish")
  file(REMOVE_RECURSE "${_work}")
  file(MAKE_DIRECTORY "${_work}")
  _run("${_work}" ${_found_ar} x "${deb}")
  _run("${_work}" ${_found_gzip} -d data.tar.gz)
  # Record by record: CPack's archive is not padded to tar's default record size.
  _run("${_work}" ${_found_tar} --delete --no-recursion --blocking-factor=1 -f data.tar ./opt/ ./var/opt/)
  _run("${_work}" ${_found_gzip} -9n data.tar)
  file(REMOVE "${deb}")
  # Members in the order dpkg requires.
  _run("${_work}" ${_found_ar} rcD "${deb}" debian-binary control.tar.gz data.tar.gz)
  file(REMOVE_RECURSE "${_work}")
endfunction()

function(_debug_package_completed ddeb)
  set(_tree "${ddeb}.finish")
  file(REMOVE_RECURSE "${_tree}")
  _run("${CPACK_TOPLEVEL_DIRECTORY}" ${_found_dpkg-deb} --raw-extract "${ddeb}" "${_tree}")

  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${_tree}" "${_tree}/*")
  list(FILTER _files EXCLUDE REGEX "^DEBIAN/")
  list(SORT _files)
  set(_sums "")
  foreach(_file IN LISTS _files)
    file(MD5 "${_tree}/${_file}" _md5)
    string(APPEND _sums "${_md5}  ${_file}\n")
  endforeach()
  file(WRITE "${_tree}/DEBIAN/md5sums" "${_sums}")

  set(_doc "${_tree}/usr/share/doc")
  file(MAKE_DIRECTORY "${_doc}")
  file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${_doc}/${CPACK_PACKAGE_NAME}-dbgsym" SYMBOLIC)

  file(REMOVE "${ddeb}")
  _run("${CPACK_TOPLEVEL_DIRECTORY}" ${_found_dpkg-deb} --root-owner-group -Zgzip --build "${_tree}" "${ddeb}")
  file(REMOVE_RECURSE "${_tree}")
endfunction()

foreach(_package IN LISTS CPACK_PACKAGE_FILES)
  if(_package MATCHES "\\.ddeb$")
    _debug_package_completed("${_package}")
  elseif(_package MATCHES "\\.deb$")
    _without_add_on_roots("${_package}")
  endif()
endforeach()
