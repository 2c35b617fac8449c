add_library(tarnu_warnings INTERFACE)
target_compile_options(tarnu_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wno-missing-field-initializers -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(TARNU_WERROR)
  target_compile_options(tarnu_warnings INTERFACE -Werror)
endif()
# Instrumented code misleads GCC's flow-based bounds warnings (false reports inside std::string's own
# copies); the uninstrumented build keeps them.
if(TARNU_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tarnu_warnings INTERFACE -Wno-array-bounds -Wno-stringop-overflow)
endif()
