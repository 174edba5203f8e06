# Strict warnings on our own code only; third-party headers come in as SYSTEM.
function(norvale_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()

# A library of one folder: sources given, headers found from the project root
# (#include "app/config.h").
function(norvale_library target)
  add_library(${target} STATIC ${ARGN})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  norvale_warnings(${target})
endfunction()
