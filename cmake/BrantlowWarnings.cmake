# Every target of ours builds with the same warnings; warnings are errors in CI.
add_library(brantlow_warnings INTERFACE)
target_compile_options(brantlow_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
if(DEFINED ENV{CI})
  target_compile_options(brantlow_warnings INTERFACE -Werror)
endif()
