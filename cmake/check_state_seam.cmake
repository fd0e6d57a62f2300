# Fails when product code reaches the simulated machine's storage directly: a source outside
# platform/, bench/, fuzz/ and every tests/ folder that includes "platform/state.h" (by any path)
# or names platform::state (a call, an alias, a declaration). Product code asks through the
# framework-shaped area headers instead.
#   cmake -DROOT=<source tree> -P check_state_seam.cmake
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P check_state_seam.cmake")
endif()

file(GLOB_RECURSE sources RELATIVE "${ROOT}" LIST_DIRECTORIES false
  "${ROOT}/*.cpp" "${ROOT}/*.cc" "${ROOT}/*.c" "${ROOT}/*.h" "${ROOT}/*.hpp" "${ROOT}/*.mm" "${ROOT}/*.in")
set(scanned 0)
set(offenders "")
foreach(source IN LISTS sources)
  # Build folders, the stand-in itself, and what sets the simulated machine up.
  if(source MATCHES "^(build[^/]*|platform|bench|fuzz|\\.git)/" OR source MATCHES "(^|/)tests/")
    continue()
  endif()
  math(EXPR scanned "${scanned} + 1")
  # The header by any path to it, and the namespace by any use: a call, an alias, a declaration.
  file(STRINGS "${ROOT}/${source}" hits
    REGEX "#[ \t]*include[ \t]*[<\"]([^>\"]*/)?platform/state\\.h[>\"]|platform::state([^A-Za-z0-9_]|$)")
  if(hits)
    list(APPEND offenders "${source}")
    message(STATUS "flagged ${source}")
    foreach(hit IN LISTS hits)
      string(STRIP "${hit}" hit)
      message(STATUS "  ${hit}")
    endforeach()
  endif()
endforeach()

if(scanned EQUAL 0)
  message(FATAL_ERROR "no product sources below ${ROOT}")
endif()
list(LENGTH offenders count)
if(count GREATER 0)
  list(JOIN offenders ", " names)
  message(FATAL_ERROR "product sources reach platform::state directly: ${names}")
endif()
message(STATUS "no product source reaches platform::state (${scanned} scanned)")
