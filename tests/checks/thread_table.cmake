# Fails when a thread start in src/ outside src/runtime/ has no row in the thread table (the one whose header
# begins "| thread / name |"): every file that starts threads needs as many rows naming it in the table's
# "started in" column as it has starts. Other tables of the file (jobs, tasks) count for nothing.
#   cmake -DSOURCE_DIR=<repo> -DTABLE=<repo>/docs/threads.md -P thread_table.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR TABLE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "thread_table: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${TABLE}")
  message(FATAL_ERROR "thread_table: no thread table at ${TABLE}")
endif()

# One start a line: the forms a thread is started by in this tree, and those a library offers.
set(start_forms
  "std::j?thread[ \t]*[({]"
  "std::j?thread[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*[({]"
  "pthread_create[ \t]*\\("
  "g_thread_(try_)?new[ \t]*\\("
  "g_thread_pool_new[ \t]*\\("
  "g_task_run_in_thread(_sync)?[ \t]*\\("
  "std::async[ \t]*\\(")
list(JOIN start_forms "|" start_regex)

# Rows per file, from the second column of the thread table's lines.
file(STRINGS "${TABLE}" table_lines)
set(in_table FALSE)
set(table_found FALSE)
foreach(line IN LISTS table_lines)
  string(REPLACE ";" "," line "${line}")
  if(line MATCHES "^\\| *thread / name *\\|")
    set(in_table TRUE)
    set(table_found TRUE)
    continue()
  endif()
  if(NOT line MATCHES "^\\|")
    set(in_table FALSE)
  endif()
  if(NOT in_table)
    continue()
  endif()
  string(REPLACE "|" ";" cells "${line}")
  list(LENGTH cells cell_count)
  if(cell_count LESS 3)
    continue()
  endif()
  list(GET cells 2 started_in)
  string(REGEX MATCHALL "src/[A-Za-z0-9_./-]+" paths "${started_in}")
  list(REMOVE_DUPLICATES paths)
  foreach(path IN LISTS paths)
    string(MAKE_C_IDENTIFIER "${path}" key)
    math(EXPR rows_${key} "${rows_${key}} + 1")
  endforeach()
endforeach()

if(NOT table_found)
  message(FATAL_ERROR "thread_table: ${TABLE} has no table whose header begins \"| thread / name |\"")
endif()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.hpp"
     "${SOURCE_DIR}/src/*.c" "${SOURCE_DIR}/src/*.h")
list(SORT sources)
set(missing "")
set(checked 0)
foreach(source IN LISTS sources)
  if(source MATCHES "^src/runtime/")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "${start_regex}")
  set(starts 0)
  set(where "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*(//|\\*)")  # a comment that names a start
      continue()
    endif()
    math(EXPR starts "${starts} + 1")
    string(REPLACE ";" "," line "${line}")
    string(STRIP "${line}" line)
    list(APPEND where "    ${line}")
  endforeach()
  if(starts EQUAL 0)
    continue()
  endif()
  math(EXPR checked "${checked} + ${starts}")
  string(MAKE_C_IDENTIFIER "${source}" key)
  set(rows "${rows_${key}}")
  if(rows STREQUAL "")
    set(rows 0)
  endif()
  if(rows LESS starts)
    list(JOIN where "\n" where)
    string(APPEND missing "${source}: ${starts} thread start(s), ${rows} row(s) in the table:\n${where}\n")
  endif()
endforeach()

if(NOT missing STREQUAL "")
  message(FATAL_ERROR "thread starts outside src/runtime/ that ${TABLE} does not list:\n${missing}")
endif()
message(STATUS "thread_table: ${checked} thread start(s) outside src/runtime/, each with its row")
