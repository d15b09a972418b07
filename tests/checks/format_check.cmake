# Every tracked C++ file as .clang-format writes it; `scripts/format` mends the tree.
# Run by CTest with -DSOURCE_DIR=<root> -DCLANG_FORMAT=<tool>.
execute_process(COMMAND git -C "${SOURCE_DIR}" ls-files "*.cpp" "*.hpp"
                OUTPUT_VARIABLE files RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "git ls-files failed in ${SOURCE_DIR}")
endif()
string(REPLACE "\n" ";" files "${files}")
execute_process(COMMAND "${CLANG_FORMAT}" --dry-run --Werror ${files} WORKING_DIRECTORY "${SOURCE_DIR}"
                RESULT_VARIABLE frc ERROR_VARIABLE report)
if(NOT frc EQUAL 0)
  string(REGEX MATCHALL "[^\n: ]+\\.[ch]pp:[0-9]+" places "${report}")
  set(bad "")
  foreach(p IN LISTS places)
    string(REGEX REPLACE ":[0-9]+$" "" f "${p}")
    list(APPEND bad "${f}")
  endforeach()
  list(REMOVE_DUPLICATES bad)
  list(JOIN bad "\n  " shown)
  message(FATAL_ERROR "not formatted (run scripts/format):\n  ${shown}")
endif()
