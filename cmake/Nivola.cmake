# Shared helpers for the subsystem CMakeLists.

# nivola_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [ENVIRONMENT <VAR=value...>])
# One GoogleTest executable; every test case runs in its own process with a fresh temporary
# HOME and TMPDIR (see tests/support/test_main.cpp), so nothing touches the real home folder.
function(nivola_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE nivola_test_main ${ARG_LIBS})
  # gtest_discover_tests (CMake 3.25) splits a list-valued ENVIRONMENT property into separate
  # arguments, so only its first variable would arrive; run each test through env(1) instead.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;NIVOLA_BUILD_DIR=${CMAKE_BINARY_DIR};NIVOLA_DIST_DIR=${NIVOLA_DIST_DIR};NIVOLA_SOURCE_DIR=${CMAKE_SOURCE_DIR};${ARG_ENVIRONMENT}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
endfunction()

if(NOT NIVOLA_FUZZ)
  add_library(nivola_test_main STATIC "${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp")
  target_include_directories(nivola_test_main PUBLIC "${CMAKE_SOURCE_DIR}/tests/support")
  target_link_libraries(nivola_test_main PUBLIC GTest::gtest GTest::gmock)
endif()
