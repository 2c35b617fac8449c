add_library(tarnu_warnings INTERFACE)
target_compile_options(tarnu_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wno-missing-field-initializers -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(TARNU_WERROR)
  target_compile_options(tarnu_warnings INTERFACE -Werror)
endif()
