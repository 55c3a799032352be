# Every target of ours builds with the same warnings. In CI they are errors in
# the program itself; tests see them as warnings, since the test framework's
# macros trip -Wshadow and -Wdangling-else where the code is sound.
add_library(brantlow_test_warnings INTERFACE)
target_compile_options(brantlow_test_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  -Wno-missing-field-initializers)
add_library(brantlow_warnings INTERFACE)
target_link_libraries(brantlow_warnings INTERFACE brantlow_test_warnings)
if(DEFINED ENV{CI})
  target_compile_options(brantlow_warnings INTERFACE -Werror)
endif()
