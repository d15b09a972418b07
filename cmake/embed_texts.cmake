# Small texts that live as files of their own (page scripts, D-Bus descriptions), built into a target, so that
# editors, linters and diffs see them as what they are.
#   vorna_embed_texts(<target> NAMESPACE <namespace> HEADER <include path> FILES <file>...)
# Each file becomes `std::string_view <name>()` in the namespace, <name> being the file's name made a C name
# (page/console.js: console_js, org.kde.StatusNotifierItem.xml: org_kde_StatusNotifierItem_xml). The header
# goes under <build>/generated of the calling folder, on the target's include path. Editing a file rebuilds
# its text alone; the header changes only when the list does.
set(VORNA_EMBED_TEXTS_RUN "${CMAKE_CURRENT_LIST_DIR}/embed_texts_run.cmake")

function(vorna_embed_texts target)
  cmake_parse_arguments(E "" "NAMESPACE;HEADER" "FILES" ${ARGN})
  if(NOT E_NAMESPACE OR NOT E_HEADER OR NOT E_FILES)
    message(FATAL_ERROR "vorna_embed_texts(${target}) needs NAMESPACE, HEADER and FILES")
  endif()
  set(root "${CMAKE_CURRENT_BINARY_DIR}/generated")
  set(header "${root}/${E_HEADER}")
  string(REGEX REPLACE "\\.hpp$" ".cpp" source "${header}")
  set(files "")
  foreach(f IN LISTS E_FILES)
    get_filename_component(f "${f}" ABSOLUTE)
    list(APPEND files "${f}")
  endforeach()
  # A list cannot be one argument of a custom command: its items travel joined by "|".
  string(REPLACE ";" "|" joined "${files}")
  add_custom_command(OUTPUT "${header}" "${source}"
    COMMAND "${CMAKE_COMMAND}" "-DNAMESPACE=${E_NAMESPACE}" "-DINCLUDE=${E_HEADER}" "-DHEADER=${header}"
            "-DSOURCE=${source}" "-DFILES=${joined}" -P "${VORNA_EMBED_TEXTS_RUN}"
    DEPENDS ${files} "${VORNA_EMBED_TEXTS_RUN}"
    COMMENT "Embedding texts for ${E_HEADER}"
    VERBATIM)
  target_sources(${target} PRIVATE "${header}" "${source}")
  set_source_files_properties("${source}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_include_directories(${target} PRIVATE "${root}")
endfunction()
