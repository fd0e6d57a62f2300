# Shared helpers for the subsystem CMakeLists.
#
#   nivola_add_tests(...)        every tests/*_test.cpp of a folder, one GoogleTest program each
#   nivola_add_gtest(<name> ...) one GoogleTest program from given sources
#   nivola_fuzz_instrument(...)  let fuzzers explore a library (fuzz build only)
#   nivola_add_fuzzer(...)       one libFuzzer program and its CTest run
#   nivola_add_bench(...)        one benchmark program and its run, part of `make bench`

# --- Tests ----------------------------------------------------------------------------------------

# nivola_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [DEPENDS <targets...>]
#                  [DEFINITIONS <defs...>] [ENVIRONMENT <VAR=value...>])
# One GoogleTest program linked with the test library (tests/support: fresh temporary HOME and
# TMPDIR per test process, build paths, files with modes, a program runner). DEPENDS: targets
# built before it (programs or data the tests use).
function(nivola_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEPENDS;DEFINITIONS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE nivola_test_main nivola_test_support ${ARG_LIBS})
  # Test code gains nothing from the optimiser (the code under test is built as shipped) and
  # compiles in half the time without it.
  target_compile_options(${name} PRIVATE -O0)
  target_precompile_headers(${name} REUSE_FROM nivola_test_main)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  if(ARG_ENVIRONMENT)
    # gtest_discover_tests splits a property list into separate arguments, so only the first
    # variable would reach the tests: set the environment once the tests are discovered instead.
    set(env_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
    file(WRITE "${env_file}"
      "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT \"${ARG_ENVIRONMENT}\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_file}")
  endif()
endfunction()

# _nivola_test_name(<out-var> <prefix> <topic>)
# <prefix>_<topic>, where the words the topic starts with that already end the prefix are
# written once (engine + engine_keys -> engine_keys, input_host + host_lines -> input_host_lines).
function(_nivola_test_name out prefix topic)
  string(REPLACE "_" ";" prefix_words "${prefix}")
  string(REPLACE "_" ";" topic_words "${topic}")
  list(LENGTH prefix_words np)
  list(LENGTH topic_words nt)
  set(overlap 0)
  foreach(k RANGE 1 ${np})
    if(k GREATER nt)
      break()
    endif()
    math(EXPR first "${np} - ${k}")
    list(SUBLIST prefix_words ${first} ${k} prefix_tail)
    list(SUBLIST topic_words 0 ${k} topic_head)
    if(prefix_tail STREQUAL topic_head)
      set(overlap ${k})
    endif()
  endforeach()
  set(rest "")
  if(overlap LESS nt)
    list(SUBLIST topic_words ${overlap} -1 rest)
  endif()
  set(name "${prefix}")
  if(rest)
    list(JOIN rest "_" rest)
    set(name "${prefix}_${rest}")
  endif()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# nivola_add_tests([PREFIX <prefix>] [LIBS <targets...>] [DEPENDS <targets...>]
#                  [DEFINITIONS <defs...>] [ENVIRONMENT <VAR=value...>])
# One GoogleTest program (nivola_add_gtest) per tests/*_test.cpp of the calling folder, each
# linked with LIBS. Naming: <prefix>_<topic>_test, the topic being the file name without
# "_test.cpp"; words the topic starts with that already end the prefix are written once:
#   engine/tests/engine_keys_test.cpp      -> engine_keys_test
#   input_host/tests/host_lines_test.cpp   -> input_host_lines_test
#   platform/tests/files_test.cpp          -> platform_files_test
# (the "_test" keeps them apart from libraries such as platform_crypto). PREFIX defaults to the
# folder's path in the source tree with "/" as "_" (input_method/candidate_window ->
# input_method_candidate_window). Nothing in the fuzz build.
function(nivola_add_tests)
  if(NIVOLA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "PREFIX" "LIBS;DEPENDS;DEFINITIONS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_PREFIX)
    file(RELATIVE_PATH ARG_PREFIX "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REPLACE "/" "_" ARG_PREFIX "${ARG_PREFIX}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  # A component that asks for its tests has some: a moved or renamed tests folder must not pass
  # as a component without tests.
  if(NOT sources)
    message(FATAL_ERROR "nivola_add_tests: no tests/*_test.cpp in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  foreach(source ${sources})
    get_filename_component(stem "${source}" NAME_WE)
    string(REGEX REPLACE "_test$" "" topic "${stem}")
    _nivola_test_name(name "${ARG_PREFIX}" "${topic}")
    nivola_add_gtest(${name}_test SOURCES "${source}" LIBS ${ARG_LIBS} DEPENDS ${ARG_DEPENDS}
      DEFINITIONS ${ARG_DEFINITIONS} ENVIRONMENT ${ARG_ENVIRONMENT})
  endforeach()
endfunction()

# --- Benchmarks -----------------------------------------------------------------------------------

# nivola_add_bench(<name> [SOURCES <files...>] [LIBS <targets...>] [RUN <target>]
#                  [DEPENDS <targets...>] [COMMENT <text>] [COMMANDS COMMAND <command...> ...])
# SOURCES: the benchmark program <name> (built only when asked for), linked with LIBS.
# COMMANDS: how it runs, as add_custom_target's COMMAND lists, in the target RUN (default
# <name>_run, or <name> when there is no program), which builds the program and DEPENDS first
# and is joined to `bench`. Without COMMANDS only the program is made (another run starts it).
# Nothing in the fuzz build.
function(nivola_add_bench name)
  if(NIVOLA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "RUN;COMMENT" "SOURCES;LIBS;DEPENDS;COMMANDS" ${ARGN})
  set(run ${name})
  if(ARG_SOURCES)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set(run ${name}_run)
    list(PREPEND ARG_DEPENDS ${name})
  endif()
  if(NOT ARG_COMMANDS)
    return()
  endif()
  if(ARG_RUN)
    set(run ${ARG_RUN})
  endif()
  if(NOT TARGET bench)
    add_custom_target(bench)
  endif()
  add_custom_target(${run} ${ARG_COMMANDS} DEPENDS ${ARG_DEPENDS} USES_TERMINAL COMMENT "${ARG_COMMENT}")
  add_dependencies(bench ${run})
endfunction()

# --- Fuzzing --------------------------------------------------------------------------------------
# libFuzzer needs clang while the main build uses g++: the main build configures this same source
# tree a second time with clang and NIVOLA_FUZZ=ON into build/fuzzers (target nivola_fuzz_build),
# builds only the fuzzers there, and runs each briefly as a CTest test of its own.

set(NIVOLA_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
set(NIVOLA_FUZZ_BUILD_DIR "${CMAKE_BINARY_DIR}/fuzzers")
set(FUZZ_SECONDS 10 CACHE STRING "How long each fuzzer runs as a test")
# A valid 128-letter pinyin composition typed key by key takes librime over 10 s under the
# sanitizers; a hang still shows as a timeout.
set(FUZZ_INPUT_TIMEOUT 60 CACHE STRING "Seconds one fuzz input may take")

if(NIVOLA_FUZZ)
  # The main build asks the fuzz build for this one target.
  add_custom_target(nivola_fuzzers)
endif()

# nivola_fuzz_instrument(<target>...)
# Compiles the libraries with coverage feedback and the sanitizers in the fuzz build, so fuzzers
# linking them explore their code; nothing in the main build. Call it beside the library's
# definition. An INTERFACE library stands for our libraries it links.
function(nivola_fuzz_instrument)
  if(NOT NIVOLA_FUZZ)
    return()
  endif()
  foreach(target ${ARGN})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(parts ${target} INTERFACE_LINK_LIBRARIES)
      foreach(part ${parts})
        if(TARGET ${part})
          get_target_property(imported ${part} IMPORTED)
          if(NOT imported)
            nivola_fuzz_instrument(${part})
          endif()
        endif()
      endforeach()
    else()
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link ${NIVOLA_FUZZ_FLAGS})
    endif()
  endforeach()
endfunction()

# nivola_add_fuzzer(NAME <topic>_fuzzer SOURCES <files...> [LIBS <targets...>] [DEPENDS <targets...>]
#                   [CORPUS <folder>] [DICT <file>] [SECONDS <n>] [MAX_LEN <bytes>])
# Fuzz build: the libFuzzer program <name> from SOURCES, linked with LIBS (instrument them with
# nivola_fuzz_instrument). NIVOLA_DIST_DIR is defined as the main build's dist folder.
# Main build: the CTest test fuzz_<topic>, running it for SECONDS (default FUZZ_SECONDS) in
# <binary dir>/<topic> with its own HOME and TMPDIR. Seeds: CORPUS (default corpus/<topic>/
# beside the calling CMakeLists), only read; new inputs go to <binary dir>/<topic>/corpus.
# Dictionary: DICT (default <topic>.dict there). Each is used when present. DEPENDS: targets
# of the main build the run needs (the engine data, a program).
function(nivola_add_fuzzer)
  cmake_parse_arguments(ARG "" "NAME;CORPUS;DICT;SECONDS;MAX_LEN" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_SOURCES)
    message(FATAL_ERROR "nivola_add_fuzzer needs NAME and SOURCES")
  endif()
  set(name ${ARG_NAME})
  string(REGEX REPLACE "_fuzzer$" "" topic "${name}")

  if(NIVOLA_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_compile_definitions(${name} PRIVATE "NIVOLA_DIST_DIR=\"${NIVOLA_FUZZ_DIST_DIR}\"")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${NIVOLA_FUZZ_FLAGS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer ${NIVOLA_FUZZ_FLAGS})
    add_dependencies(nivola_fuzzers ${name})
    return()
  endif()

  _nivola_fuzz_build()
  if(ARG_DEPENDS)
    add_dependencies(nivola_fuzz_build ${ARG_DEPENDS})
  endif()
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${topic}")
  endif()
  if(NOT ARG_DICT)
    set(ARG_DICT "${CMAKE_CURRENT_SOURCE_DIR}/${topic}.dict")
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS ${FUZZ_SECONDS})
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${topic}")
  file(MAKE_DIRECTORY "${work}/corpus" "${work}/home")
  set(args "${work}/corpus")
  if(EXISTS "${ARG_CORPUS}")
    list(APPEND args "${ARG_CORPUS}")
  endif()
  if(EXISTS "${ARG_DICT}")
    list(APPEND args "-dict=${ARG_DICT}")
  endif()
  file(RELATIVE_PATH folder "${CMAKE_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
  add_test(NAME fuzz_${topic}
    COMMAND "${NIVOLA_FUZZ_BUILD_DIR}/${folder}/${name}" ${args} -max_total_time=${ARG_SECONDS}
            -max_len=${ARG_MAX_LEN} -timeout=${FUZZ_INPUT_TIMEOUT} -rss_limit_mb=4096
            "-artifact_prefix=${work}/"
    WORKING_DIRECTORY "${work}")
  set_tests_properties(fuzz_${topic} PROPERTIES
    ENVIRONMENT "HOME=${work}/home;TMPDIR=${work}/home"
    TIMEOUT 300)
endfunction()

# The fuzz build as a step of the main build, made when the first fuzzer is declared.
function(_nivola_fuzz_build)
  if(TARGET nivola_fuzz_build)
    return()
  endif()
  find_program(CLANGXX clang++ REQUIRED)
  find_program(CLANG clang REQUIRED)
  include(ExternalProject)
  ExternalProject_Add(nivola_fuzz_build
    SOURCE_DIR "${CMAKE_SOURCE_DIR}"
    BINARY_DIR "${NIVOLA_FUZZ_BUILD_DIR}"
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS -DNIVOLA_FUZZ=ON
               "-DCMAKE_CXX_COMPILER=${CLANGXX}" "-DCMAKE_C_COMPILER=${CLANG}"
               -DCMAKE_BUILD_TYPE=RelWithDebInfo
               "-DNIVOLA_FUZZ_DIST_DIR=${NIVOLA_DIST_DIR}"
               "-DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}"
               "-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}"
               "-DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}"
    BUILD_COMMAND "${CMAKE_COMMAND}" --build "${NIVOLA_FUZZ_BUILD_DIR}" --target nivola_fuzzers
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
endfunction()
