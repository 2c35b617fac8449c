# Run by `cmake --install` and by CPack (install(SCRIPT) in Install.cmake) with TARNU_PROGRAM (the
# built program), TARNU_BINDIR, TARNU_MANIFEST_SUBDIR and the browsers' directories set.
#
# The manifests are the program's own output (`tarnu-native-host manifest`), naming the program where
# this installation puts it: CMAKE_INSTALL_PREFIX is the prefix being installed to (for a package,
# CPack's /usr), whatever the build folder was configured with. They live beside the program's other
# files under the prefix; the browsers' system directories hold symbolic links to them, so removing
# the package removes what the browsers read along with the program.
if(IS_ABSOLUTE "${TARNU_BINDIR}")
  set(_program "${TARNU_BINDIR}/tarnu-native-host")
else()
  set(_program "${CMAKE_INSTALL_PREFIX}/${TARNU_BINDIR}/tarnu-native-host")
endif()
set(_home "${CMAKE_INSTALL_PREFIX}/${TARNU_MANIFEST_SUBDIR}")

# Makes a directory and whichever of its parents are missing with the permissions 755, whatever the
# umask, so that a package's contents do not depend on the shell that built it.
function(_tarnu_make_dir dir)
  if(NOT IS_DIRECTORY "${dir}")
    get_filename_component(_parent "${dir}" DIRECTORY)
    _tarnu_make_dir("${_parent}")
    file(MAKE_DIRECTORY "${dir}")
    file(CHMOD "${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
  endif()
endfunction()

foreach(_family chromium firefox)
  set(_file "$ENV{DESTDIR}${_home}/${_family}/dev.tarnu.host.json")
  _tarnu_make_dir("$ENV{DESTDIR}${_home}/${_family}")
  message(STATUS "Installing: ${_file}")
  execute_process(COMMAND "${TARNU_PROGRAM}" manifest ${_family} --host-path "${_program}"
                  OUTPUT_FILE "${_file}" RESULT_VARIABLE _status ERROR_VARIABLE _error)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "tarnu-native-host manifest ${_family} failed (${_status}): ${_error}")
  endif()
  file(CHMOD "${_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_file}")
endforeach()

# A link between two top-level directories (/etc to /usr) is absolute, one within the same (/usr/lib
# to /usr/lib) relative, as Debian's policy has it.
function(_tarnu_link dir family)
  set(_target "${_home}/${family}/dev.tarnu.host.json")
  string(REGEX MATCH "^/[^/]*" _top_dir "${dir}")
  string(REGEX MATCH "^/[^/]*" _top_target "${_target}")
  if(_top_dir STREQUAL _top_target)
    file(RELATIVE_PATH _target "${dir}" "${_target}")
  endif()
  set(_link "$ENV{DESTDIR}${dir}/dev.tarnu.host.json")
  _tarnu_make_dir("$ENV{DESTDIR}${dir}")
  file(REMOVE "${_link}")
  message(STATUS "Installing: ${_link} -> ${_target}")
  file(CREATE_LINK "${_target}" "${_link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_link}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
foreach(_dir ${TARNU_CHROMIUM_MANIFEST_DIRS})
  _tarnu_link("${_dir}" chromium)
endforeach()
foreach(_dir ${TARNU_FIREFOX_MANIFEST_DIRS})
  _tarnu_link("${_dir}" firefox)
endforeach()
