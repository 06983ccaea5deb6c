# The build number (commits on HEAD) and the revision (HEAD's short hash) from git, read
# from the source tree SRC; 0 and eleven zeros outside a git checkout.
function(node_git_version SRC NUMBER_VAR REVISION_VAR)
  set(_number 0)
  set(_revision "00000000000")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${SRC}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-list --count HEAD
                    WORKING_DIRECTORY "${SRC}"
                    OUTPUT_VARIABLE _count OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc EQUAL 0 AND _count MATCHES "^[0-9]+$")
      set(_number ${_count})
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=11 HEAD
                    WORKING_DIRECTORY "${SRC}"
                    OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc EQUAL 0 AND _rev MATCHES "^[0-9a-f]+$")
      string(SUBSTRING "${_rev}" 0 11 _revision)
    endif()
  endif()
  set(${NUMBER_VAR} ${_number} PARENT_SCOPE)
  set(${REVISION_VAR} ${_revision} PARENT_SCOPE)
endfunction()
