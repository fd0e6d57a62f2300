# Shared helpers for the subsystem CMakeLists.

# nivola_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [ENVIRONMENT <VAR=value...>])
# One GoogleTest executable; every test case runs in its own process with a fresh temporary
# HOME and TMPDIR (see tests/support/test_main.cpp), so nothing touches the real home folder.
function(nivola_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE nivola_test_main ${ARG_LIBS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  # gtest_discover_tests splits a property list into separate arguments, so only the first
  # variable would reach the tests: set the environment once the tests are discovered instead.
  set(env "NIVOLA_BUILD_DIR=${CMAKE_BINARY_DIR}" "NIVOLA_DIST_DIR=${NIVOLA_DIST_DIR}"
      "NIVOLA_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${ARG_ENVIRONMENT})
  set(env_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
  file(WRITE "${env_file}"
    "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT \"${env}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_file}")
endfunction()

if(NOT NIVOLA_FUZZ)
  add_library(nivola_test_main STATIC "${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp")
  target_include_directories(nivola_test_main PUBLIC "${CMAKE_SOURCE_DIR}/tests/support")
  target_link_libraries(nivola_test_main PUBLIC GTest::gtest GTest::gmock)
endif()
