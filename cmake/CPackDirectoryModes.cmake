# Run by cpack once the files are staged and before they are packed. The directories cpack makes take
# the umask's modes (CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS does not reach them), and dpkg makes
# the ones a system lacks with the package's modes: packaged under umask 077, /usr/share/zsh/... would
# come out unreadable for everyone but root. Every staged directory gets 755, whatever the umask.
file(GLOB_RECURSE _staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(_path "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" ${_staged})
  if(IS_DIRECTORY "${_path}" AND NOT IS_SYMLINK "${_path}")
    file(CHMOD "${_path}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
