# A shell::Result left unread is an error under -Werror (the class is [[nodiscard]]). The same unit with the
# result cast away builds, so the refusal is for that reason alone.
#   cmake -DCOMPILER=<c++> -DSOURCE_DIR=<repo> -P result_must_use.cmake
set(unit "${SOURCE_DIR}/tests/checks/result_must_use.cpp")
set(flags -std=c++23 -fsyntax-only -Werror=unused-result "-I${SOURCE_DIR}/src")
execute_process(COMMAND "${COMPILER}" ${flags} "${unit}" RESULT_VARIABLE kept_rc ERROR_VARIABLE kept_out)
if(NOT kept_rc EQUAL 0)
  message(FATAL_ERROR "a Result cast away with (void) does not build:\n${kept_out}")
endif()
execute_process(COMMAND "${COMPILER}" ${flags} -DDROP "${unit}" RESULT_VARIABLE dropped_rc ERROR_VARIABLE dropped_out)
if(dropped_rc EQUAL 0 OR NOT dropped_out MATCHES "nodiscard")
  message(FATAL_ERROR "a Result left unread builds; shell::Result must be [[nodiscard]]:\n${dropped_out}")
endif()
