# The shipped module holds no test double: every fake and test hook lives in tests/support.
# Run by CTest with -DNM=<nm> -DMODULE=<libvorna_app.so>.
# grep picks the lines: a CMake regex over nm's megabytes of output takes most of a minute.
execute_process(COMMAND "${NM}" -C --defined-only "${MODULE}"
                COMMAND grep -E "Fake|testsupport|HeadlessHooks"
                OUTPUT_VARIABLE found RESULTS_VARIABLE rcs)
list(GET rcs 0 nm_rc)
list(GET rcs 1 grep_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
if(grep_rc GREATER 1)
  message(FATAL_ERROR "grep failed (${grep_rc}) on the symbols of ${MODULE}")
endif()
if(found)
  string(REGEX REPLACE "\n$" "" found "${found}")
  string(REPLACE "\n" ";" found "${found}")
  list(LENGTH found n)
  list(SUBLIST found 0 5 first)
  list(JOIN first "\n  " shown)
  message(FATAL_ERROR "${n} test-double symbols in ${MODULE}, first:\n  ${shown}")
endif()
