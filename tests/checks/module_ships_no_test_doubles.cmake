# The shipped module holds no test double: every fake and test hook lives in tests/support.
# Run by CTest with -DNM=<nm> -DMODULE=<libvorna_app.so>.
execute_process(COMMAND "${NM}" -C --defined-only "${MODULE}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]*(Fake|testsupport|HeadlessHooks)[^\n]*" found "${symbols}")
if(found)
  list(LENGTH found n)
  list(SUBLIST found 0 5 first)
  list(JOIN first "\n  " shown)
  message(FATAL_ERROR "${n} test-double symbols in ${MODULE}, first:\n  ${shown}")
endif()
