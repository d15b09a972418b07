# Every tracked C++ file as .clang-format writes it; run `scripts/format` to mend.
# Run by CTest with -DROOT=<source dir> -DCLANG_FORMAT=<tool>.
execute_process(COMMAND git -C "${ROOT}" ls-files "*.cpp" "*.hpp"
                OUTPUT_VARIABLE files RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "git ls-files failed in ${ROOT}")
endif()
string(REPLACE "\n" ";" files "${files}")
set(bad "")
foreach(f IN LISTS files)
  execute_process(COMMAND "${CLANG_FORMAT}" --dry-run --Werror "${ROOT}/${f}"
                  RESULT_VARIABLE frc OUTPUT_QUIET ERROR_QUIET)
  if(NOT frc EQUAL 0)
    list(APPEND bad "${f}")
  endif()
endforeach()
if(bad)
  list(JOIN bad "\n  " shown)
  message(FATAL_ERROR "not formatted (run scripts/format):\n  ${shown}")
endif()
