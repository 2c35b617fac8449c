# Installing the program (cmake --install), and the Debian package (cpack -G DEB). Only the program,
# its man page, its shell completions and the README are installed: no tests, benchmarks or the app
# simulator.
include(GNUInstallDirs)

install(TARGETS tarnu-native-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The man page, from its scdoc source, compressed as Debian keeps man pages.
find_program(SCDOC_PROGRAM scdoc)
find_program(GZIP_PROGRAM gzip)
set(TARNU_MAN_SOURCE ${CMAKE_BINARY_DIR}/doc/tarnu-native-host.1.scd)
configure_file(doc/tarnu-native-host.1.scd ${TARNU_MAN_SOURCE} @ONLY)
if(SCDOC_PROGRAM AND GZIP_PROGRAM)
  set(TARNU_MAN_PAGE ${CMAKE_BINARY_DIR}/doc/tarnu-native-host.1.gz)
  add_custom_command(
    OUTPUT ${TARNU_MAN_PAGE}
    COMMAND ${SCDOC_PROGRAM} < ${TARNU_MAN_SOURCE} > ${CMAKE_BINARY_DIR}/doc/tarnu-native-host.1
    COMMAND ${GZIP_PROGRAM} -9nf ${CMAKE_BINARY_DIR}/doc/tarnu-native-host.1
    DEPENDS ${TARNU_MAN_SOURCE}
    COMMENT "Writing the man page"
    VERBATIM)
  add_custom_target(tarnu_man ALL DEPENDS ${TARNU_MAN_PAGE})
  install(FILES ${TARNU_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "scdoc not found: the man page is neither built nor installed (scripts/setup.sh installs it)")
endif()

install(FILES completions/tarnu-native-host.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tarnu-native-host)
# zsh looks for completions of packages under /usr in vendor-completions (Debian's zsh), and under any
# other prefix (/usr/local, a home) in site-functions.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TARNU_ZSH_COMPLETIONS ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(TARNU_ZSH_COMPLETIONS ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
install(FILES completions/_tarnu-native-host DESTINATION ${TARNU_ZSH_COMPLETIONS})
install(FILES completions/tarnu-native-host.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# System-wide manifests for the built-in extension IDs, naming the installed program, in the
# directories where the browsers read them (Brave, Vivaldi and Opera read Chrome's; Zen and Waterfox
# read Firefox's). Off by default: they go outside the prefix.
option(TARNU_SYSTEM_MANIFESTS "Install system-wide native-messaging manifests (for packages)" OFF)
if(TARNU_SYSTEM_MANIFESTS)
  file(STRINGS src/util/extension_ids.h _ids REGEX "BUILTIN_[A-Z]+_(EXTENSION|ADDON)_ID = \"")
  string(REGEX MATCH "CHROME_EXTENSION_ID = \"([^\"]+)\"" _m "${_ids}")
  set(TARNU_CHROME_ID ${CMAKE_MATCH_1})
  string(REGEX MATCH "FIREFOX_ADDON_ID = \"([^\"]+)\"" _m "${_ids}")
  set(TARNU_FIREFOX_ID ${CMAKE_MATCH_1})
  set(TARNU_INSTALLED_HOST ${CMAKE_INSTALL_FULL_BINDIR}/tarnu-native-host)
  # The same bytes as `register` writes, so that `status` reads them back as registered.
  set(_tail "  \"description\": \"Tarnu download manager browser integration\",\n  \"name\": \"dev.tarnu.host\",\n  \"path\": \"${TARNU_INSTALLED_HOST}\",\n  \"type\": \"stdio\"\n}\n")
  file(WRITE ${CMAKE_BINARY_DIR}/manifests/chromium/dev.tarnu.host.json
       "{\n  \"allowed_origins\": [\n    \"chrome-extension://${TARNU_CHROME_ID}/\"\n  ],\n${_tail}")
  file(WRITE ${CMAKE_BINARY_DIR}/manifests/firefox/dev.tarnu.host.json
       "{\n  \"allowed_extensions\": [\n    \"${TARNU_FIREFOX_ID}\"\n  ],\n${_tail}")
  set(TARNU_CHROMIUM_MANIFEST_DIRS
      /etc/opt/chrome/native-messaging-hosts /etc/opt/chrome_for_testing/native-messaging-hosts
      /etc/chromium/native-messaging-hosts /etc/opt/edge/native-messaging-hosts)
  set(_conffiles "")
  foreach(dir ${TARNU_CHROMIUM_MANIFEST_DIRS})
    install(FILES ${CMAKE_BINARY_DIR}/manifests/chromium/dev.tarnu.host.json DESTINATION ${dir})
    string(APPEND _conffiles "${dir}/dev.tarnu.host.json\n")
  endforeach()
  install(FILES ${CMAKE_BINARY_DIR}/manifests/firefox/dev.tarnu.host.json
          DESTINATION /usr/lib/mozilla/native-messaging-hosts)
  file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "${_conffiles}")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles)
  set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
endif()

set(CPACK_PACKAGE_NAME tarnu-native-host)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarnu")
set(CPACK_PACKAGE_CONTACT "Tarnu developers <dev@tarnu.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "browser, command-line and MCP bridge of the Tarnu download manager")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "tarnu-native-host connects the Tarnu download manager to the world around it: web browsers start it "
    "through native messaging when the Tarnu extension connects, people and scripts drive downloads from "
    "a terminal (add, list, wait, ...), and AI agents use it as a Model Context Protocol server. It never "
    "downloads anything itself: everything goes through the app's local HTTP interface, and it starts the "
    "app when it is not running.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "chromium | firefox-esr")
include(CPack)

# The man page and completions agree with the program (tests/install/*_test.sh).
if(TARNU_BUILD_TESTS)
  file(GLOB INSTALL_TESTS CONFIGURE_DEPENDS tests/install/*_test.sh)
  foreach(script ${INSTALL_TESTS})
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME install_${name} COMMAND bash ${script})
    set_tests_properties(install_${name} PROPERTIES ENVIRONMENT
      "TARNU_HOST_EXE=$<TARGET_FILE:tarnu-native-host>;TARNU_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endif()
