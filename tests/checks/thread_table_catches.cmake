# The check itself: a start in a file the table does not name, and a second start in a file it names once,
# both fail it; rows for both let it pass.
#   cmake -DCHECK=<thread_table.cmake> -DWORK=<folder> -P thread_table_catches.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/src/a/owner.cpp" "void f() {\n  std::thread t([] {});\n  // std::thread(x) in a comment\n}\n")
file(WRITE "${WORK}/src/b/twice.cpp" "void g() {\n  reader_ = std::jthread([] {});\n  pthread_create(&t, nullptr, run, nullptr);\n}\n")
file(WRITE "${WORK}/src/runtime/pool.cpp" "void h() { std::thread(run).detach(); }\n")
file(WRITE "${WORK}/src/c/none.cpp" "std::thread::id id; std::thread member;\n")

function(run_check table expect_failure)
  file(WRITE "${WORK}/threads.md" "${table}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${WORK} -DTABLE=${WORK}/threads.md -P "${CHECK}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_failure AND result EQUAL 0)
    message(FATAL_ERROR "the check passed a table without their rows:\n${out}${err}")
  endif()
  if(NOT expect_failure AND NOT result EQUAL 0)
    message(FATAL_ERROR "the check failed a table with every row:\n${out}${err}")
  endif()
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

set(header "| thread / name | started in | owner | end | waits |\n|---|---|---|---|---|\n")
# A row in another table names a file without counting for it.
set(jobs "\n| job or task | started in | runs on | end | waits |\n|---|---|---|---|---|\n| j | `src/a/owner.cpp` | x | x | x |\n")
run_check("${header}| t | `src/b/twice.cpp` | x | x | x |\n${jobs}" TRUE)
foreach(expected "src/a/owner.cpp: 1 thread start\\(s\\), 0 row" "src/b/twice.cpp: 2 thread start\\(s\\), 1 row")
  if(NOT output MATCHES "${expected}")
    message(FATAL_ERROR "the check did not report \"${expected}\":\n${output}")
  endif()
endforeach()
foreach(unexpected "runtime/pool.cpp" "c/none.cpp" "in a comment")
  if(output MATCHES "${unexpected}")
    message(FATAL_ERROR "the check reported ${unexpected}, which starts nothing it must list:\n${output}")
  endif()
endforeach()
run_check("${header}| t | `src/a/owner.cpp` `f` | x | x | x |\n| r | `src/b/twice.cpp` | x | x | x |\n| p | `src/b/twice.cpp` (`pthread_create`) | x | x | x |\n" FALSE)
