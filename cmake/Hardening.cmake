# A hardened release build of the shipped program (the library and the executable; tests and tools
# are built as before). CMake takes CXXFLAGS and LDFLAGS from the environment when a build folder is
# first configured (as Debian's package builds pass them); these flags come on top of them.
option(TARNU_HARDEN "Stack protection, _FORTIFY_SOURCE and full RELRO with immediate binding" ON)
if(TARNU_HARDEN AND NOT TARNU_SANITIZE)
  # _FORTIFY_SOURCE needs the optimiser; a Debug build (-O0) would only warn about it.
  set(_harden -fstack-protector-strong "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  target_compile_options(tarnu PRIVATE ${_harden})
  target_compile_options(tarnu-native-host PRIVATE ${_harden})
  target_link_options(tarnu-native-host PRIVATE -Wl,-z,relro -Wl,-z,now)
endif()
